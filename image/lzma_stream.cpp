#include "image/lzma_stream.h"

#include <lzma.h>

std::optional<LzmaHeader> parse_lzma_header(const std::vector<uint8_t> &stream) {
    if (stream.size() < LZMA_HEADER_SIZE) return std::nullopt;
    return lzma_header_read(stream.data());
}

LzmaSettings split_properties(uint8_t properties) {
    const LzmaProperties p = lzma_split_properties(properties);
    LzmaSettings s;
    s.pb = p.pb;
    s.lp = p.lp;
    s.lc = p.lc;
    return s;
}

std::vector<uint8_t> lzma_pack(const std::vector<uint8_t> &data, const LzmaSettings &settings,
                               std::string *error) {
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, LZMA_PRESET_DEFAULT)) {
        *error = "liblzma has no default preset";
        return {};
    }
    options.lc = settings.lc;
    options.lp = settings.lp;
    options.pb = settings.pb;
    options.dict_size = settings.dict_size;
    options.ext_flags = 0;  // no end marker: the header carries the exact size
    options.ext_size_low = static_cast<uint32_t>(data.size());
    options.ext_size_high = static_cast<uint32_t>(uint64_t{data.size()} >> 32);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options},
                                   {LZMA_VLI_UNKNOWN, nullptr}};

    std::vector<uint8_t> out(LZMA_HEADER_SIZE);
    lzma_header_write({static_cast<uint8_t>(lzma_properties_byte({settings.lc, settings.lp, settings.pb})),
                       settings.dict_size, data.size()},
                      out.data());

    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_ret ret = lzma_raw_encoder(&strm, filters);
    if (ret != LZMA_OK) {
        *error = ret == LZMA_OPTIONS_ERROR ? "liblzma does not take these settings (it encodes lc + lp up to 4)"
                                           : "liblzma failed to start the encoder";
        return {};
    }
    strm.next_in = data.data();
    strm.avail_in = data.size();
    const size_t header_size = out.size();
    out.resize(header_size + data.size() + data.size() / 2 + 4096);
    strm.next_out = out.data() + header_size;
    strm.avail_out = out.size() - header_size;
    for (;;) {
        ret = lzma_code(&strm, LZMA_FINISH);
        if (ret == LZMA_STREAM_END) break;
        if (ret != LZMA_OK) {
            *error = "liblzma failed while compressing";
            lzma_end(&strm);
            return {};
        }
        if (strm.avail_out == 0) {
            const size_t used = out.size();
            out.resize(used * 2);
            strm.next_out = out.data() + used;
            strm.avail_out = out.size() - used;
        }
    }
    out.resize(header_size + strm.total_out);
    lzma_end(&strm);
    return out;
}
