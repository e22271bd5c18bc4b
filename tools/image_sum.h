// The rule a firmware image must keep: its bytes sum to zero modulo 256.
// The image has no header and no checksum field, so any one byte can carry
// the balance; builders leave the last byte of the 64 KB flash for it.
#ifndef KELVAROS_TOOLS_IMAGE_SUM_H
#define KELVAROS_TOOLS_IMAGE_SUM_H

#include <cstddef>
#include <cstdint>
#include <vector>

const size_t IMAGE_MAX = 0x10000;  // the controller's flash

inline uint8_t byte_sum(const std::vector<uint8_t> &image)
{
    uint8_t sum = 0;
    for (uint8_t b : image)
        sum = uint8_t(sum + b);
    return sum;
}

// Sets image[at] so that the whole image sums to zero.
inline void set_checksum_byte(std::vector<uint8_t> &image, size_t at)
{
    image[at] = uint8_t(image[at] - byte_sum(image));
}

#endif
