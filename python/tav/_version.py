"""The binding's version: always the version of the library it was made with."""
__version__ = "0.1.0"
