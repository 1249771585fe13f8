// The image file: the raw image wrapped into a minimal ELF executable whose
// one segment holds the image at the boot monitor's load address.
#pragma once

#include <cstdint>
#include <vector>

constexpr uint32_t ELF_IMAGE_OFFSET = 0x1000;  // the image's file offset, one page in

// The whole file for an image of image.size() bytes placed at load_addr.
std::vector<uint8_t> wrap_elf_image(const std::vector<uint8_t> &image, uint32_t load_addr);
