// The interpreter's side of each system: how a converted name becomes the
// form the system reads, and how a refusal is raised.  One file per system;
// each offers, in namespace platform:
//
//   keeps_bytes(obj, done)   whether an exact bytes argument is handed to
//                            the system as it is, with nothing decoded
//   system_name              a name in the system's form, and its length
//   take_name(slot, utf8, out)
//                            the converted name in *slot in that form;
//                            1, or 0 with an exception set
//   release_name(name)       what take_name() held of its own
//   narrow_names_are_wide_names()
//                            whether the narrow path's names (UTF-8) are
//                            the names the wide path would have used
//   raise_refusal(code)      the interpreter's exception for a refusal;
//                            always null
//
// Each includes the system layer (sysrename.h), which has no interpreter
// headers.  Include this after Python.h and api.h.
#ifndef FSCLOBBER_PLATFORM_H
#define FSCLOBBER_PLATFORM_H

#ifdef _WIN32
#include "platform_win32.h"
#else
#include "platform_posix.h"
#endif

#endif
