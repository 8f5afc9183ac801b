"""The tools' own tests: their logic, with no chroot and no build.  They
import the tools' package from tools/."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
