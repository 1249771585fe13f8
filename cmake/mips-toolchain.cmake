# Big-endian MIPS32r2 (24Kc), freestanding: the board side of the tree.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR mips)
include(${CMAKE_CURRENT_LIST_DIR}/cross-prefix.cmake)
# The compiler checks run in projects of their own: hand them the prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MIPS_CROSS_PREFIX)
set(CMAKE_C_COMPILER ${MIPS_CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${MIPS_CROSS_PREFIX}g++)
set(CMAKE_ASM_COMPILER ${MIPS_CROSS_PREFIX}gcc)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_OBJCOPY ${MIPS_CROSS_PREFIX}objcopy)
set(CMAKE_OBJDUMP ${MIPS_CROSS_PREFIX}objdump)
