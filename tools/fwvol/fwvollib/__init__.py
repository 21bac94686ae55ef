"""The firmware-volume tool's library: firmware files, sections, volumes,
whole flash images and authenticated variable stores, written from the UEFI
Platform Initialization (PI) standard, volume 3 (firmware storage), and the
UEFI standard's variable services."""

# The project's version (project() in the top CMakeLists.txt; a test holds
# the two together).
VERSION = "1.0"
