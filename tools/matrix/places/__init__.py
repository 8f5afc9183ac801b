"""Where interpreters run: this machine (host.Host), a Debian chroot
(chroot.Chroot), or this machine with an interpreter built from source
(built.Built), all behind one interface (base.Place) and one record of
what each is (base.Traits).  machine.py makes them; nothing outside this
package asks which kind of place it holds."""
