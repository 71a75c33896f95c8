"""Where the library installed with the package lies, relative to the package's folder.

None in the source tree and in python3-tav, whose libtav.so.0 the dynamic linker finds; the
install rules of cmake/python_package.cmake write the folder a ``cmake --install`` put the
library in."""
from typing import Optional

LIBRARY_DIR: Optional[str] = None
