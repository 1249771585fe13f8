# MIPS_CROSS_PREFIX: the prefix of the board's cross tools (gcc, g++, ld,
# objcopy, nm, readelf, ...). A build directory takes it from CROSS_COMPILE in
# the environment when it is first configured, else mips-linux-gnu-, and keeps
# it; the host side hands it to the board side and, as CROSS_COMPILE, to every
# script it runs. Run by hand, the scripts read CROSS_COMPILE with the same
# default.
if(NOT "$ENV{CROSS_COMPILE}" STREQUAL "")
    set(cross_prefix_default "$ENV{CROSS_COMPILE}")
else()
    set(cross_prefix_default mips-linux-gnu-)
endif()
set(MIPS_CROSS_PREFIX "${cross_prefix_default}" CACHE STRING "Prefix of the board's cross tools")
