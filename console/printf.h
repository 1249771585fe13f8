// The formatted printer: a small printf over console_write.
#pragma once

#include <stdarg.h>
#include <stdint.h>

constexpr int32_t PRINT_FIELD_MAX = 256;  // longest literal run or field

// One NUL byte: the end mark handed to console_write after every print.
extern "C" const char print_end_marker[];

// Every argument is one word; on the host an s argument is a pointer.
void console_printf(const char *format, ...);
void lp_Print(const char *format, va_list args);
