/*
 * Builds inputs for the decoder's tests and runs the decoder between guards. Fixture bytes go
 * through compress_reference, which picks an encoder by lc + lp, and the resulting data goes to
 * guarded_decode. The decoder takes its probability cells from one vector shared by every decode
 * in the process, so workspace_reserve has to run before a decode whose properties need more cells
 * than the last one. A failing encoder throws std::runtime_error, while a decoder's outcome comes
 * back as a value.
 */
#include "tests/lzma_support.h"

#include <lzma.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

LzmaParams lzma_params_of(LzmaProperties p) { return LzmaParams{p.lc, p.lp, p.pb, nullptr}; }

// ---- fixtures -----------------------------------------------------------------

Bytes fixture_text(size_t size)
{
    // Few words drawn again and again give the encoder many matches at varying distances.
    static const char *const WORDS[] = {
        "the", "kernel", "loader", "decodes", "a", "stream", "of", "bytes", "into",
        "memory", "and", "then", "jumps", "to", "its", "entry", "with", "four",
        "arguments", "cache", "line", "board", "serial", "console", "prints",
        "banner", "while", "every", "match", "reaches", "back", "no", "farther",
        "than", "what", "is", "already", "written"};
    Lcg rng{12345};
    Bytes out;
    size_t column = 0;
    while (out.size() < size) {
        const std::string word = WORDS[rng.next() % std::size(WORDS)];
        out.insert(out.end(), word.begin(), word.end());
        // The 1 counts the separator: at column 60, "kernel" makes 67, which is past 64, so a
        // newline follows it and the count restarts.
        column += word.size() + 1;
        out.push_back(column > 64 ? '\n' : ' ');
        if (column > 64)
            column = 0;
    }
    // The loop adds whole words and may overshoot, so the cut can fall inside a word.
    out.resize(size);
    return out;
}

Bytes fixture_random(size_t size, uint32_t seed)
{
    Lcg rng{seed};
    Bytes out(size);
    // The low byte of next() is bits 8 to 15 of the state, which depend only on its low 16 bits.
    // The bytes therefore repeat after 65536, and a longer fixture would no longer be
    // incompressible.
    for (auto &byte : out)
        byte = static_cast<uint8_t>(rng.next());
    return out;
}

Bytes fixture_runs(size_t size)
{
    Lcg rng{777};
    Bytes out;
    while (out.size() < size) {
        const auto byte = static_cast<uint8_t>(rng.next());
        // Lengths run from 1 to 600, never 0. As an LZMA match covers at most 273 bytes, a run of
        // 600 takes a literal and at least three matches, such as 273, 273 and 53.
        const uint32_t len = 1 + rng.next() % 600;
        out.insert(out.end(), len, byte);
    }
    out.resize(size);
    return out;
}

// If size bytes do not fit behind the 64 KiB offset, the start moves back: 64 KiB out of a 100 KiB
// library start at 36 KiB. A library shorter than size is returned whole, so the result can be
// shorter than asked.
Bytes fixture_mips_code(size_t size)
{
    Bytes lib = read_bytes(MIPS_LIBC);
    // Skip the ELF headers and tables: from 64 KiB on it is .text.
    const size_t start = std::min<size_t>(64 * 1024, lib.size() - std::min(size, lib.size()));
    return Bytes(lib.begin() + static_cast<ptrdiff_t>(start),
                 lib.begin() + static_cast<ptrdiff_t>(std::min(lib.size(), start + size)));
}

// ---- reference streams ----------------------------------------------------------

LzmaFile lzma_file_parse(const Bytes &bytes)
{
    // The length test comes first, so the property byte is read only when a whole header is there.
    if (bytes.size() < LZMA_HEADER_SIZE || bytes[LZMA_HEADER_PROPERTIES] >= LZMA_PROPERTIES_LIMIT)
        throw std::runtime_error("not an LZMA file");
    const LzmaHeader h = lzma_header_read(bytes.data());
    return LzmaFile{lzma_split_properties(h.properties), h.dict_size, h.uncompressed_size,
                    Bytes(bytes.begin() + LZMA_HEADER_SIZE, bytes.end())};
}

Bytes lzma_file_bytes(const LzmaFile &file)
{
    Bytes bytes(LZMA_HEADER_SIZE + file.data.size());
    lzma_header_write({static_cast<uint8_t>(lzma_properties_byte(file.props)), file.dict_size, file.size},
                      bytes.data());
    std::copy(file.data.begin(), file.data.end(), bytes.begin() + LZMA_HEADER_SIZE);
    return bytes;
}

namespace {

lzma_options_lzma liblzma_options(LzmaProperties props, uint32_t dict_size)
{
    lzma_options_lzma options;
    // Returns true on failure. The preset fills in every option, so it has to come before the
    // overrides below.
    if (lzma_lzma_preset(&options, LZMA_PRESET_DEFAULT))
        throw std::runtime_error("lzma_lzma_preset failed");
    options.lc = props.lc;
    options.lp = props.lp;
    options.pb = props.pb;
    options.dict_size = dict_size;
    return options;
}

// Runs a raw coder over all of in; false on any error.
bool liblzma_run(lzma_stream &stream, const uint8_t *in, size_t in_size, uint8_t *out,
                 size_t out_size, size_t &written)
{
    stream.next_in = in;
    stream.avail_in = in_size;
    stream.next_out = out;
    stream.avail_out = out_size;
    lzma_ret ret = LZMA_OK;
    // All input is handed over at once, hence LZMA_FINISH from the first call. Input that ends too
    // early stops the loop, since liblzma reports LZMA_BUF_ERROR once it makes no progress.
    while (ret == LZMA_OK && stream.avail_out != 0)
        ret = lzma_code(&stream, LZMA_FINISH);
    written = out_size - stream.avail_out;
    // A full output buffer counts as done even without LZMA_STREAM_END, because a decoder given
    // exactly its output size may not have reported the end yet.
    const bool done = ret == LZMA_STREAM_END || (ret == LZMA_OK && stream.avail_out == 0);
    // Frees the coder on success and failure alike, so callers must not use the stream again.
    lzma_end(&stream);
    return done;
}

}  // namespace

LzmaFile compress_liblzma(const Bytes &raw, LzmaProperties props, bool end_marker,
                          uint32_t dict_size)
{
    lzma_options_lzma options = liblzma_options(props, dict_size);
    // The extended LZMA1 filter is used because its flags decide whether the encoder writes an end
    // marker.
    options.ext_flags = end_marker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options},
                                   {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&stream, filters) != LZMA_OK)
        throw std::runtime_error("liblzma refuses these properties");
    // Leaves room for data that grows when compressed: 8192 raw bytes get 13312. The room must not
    // run out, as liblzma_run also takes a full buffer for success.
    Bytes data(raw.size() + raw.size() / 8 + 4096);
    size_t written = 0;
    if (!liblzma_run(stream, raw.data(), raw.size(), data.data(), data.size(), written))
        throw std::runtime_error("liblzma encoding failed");
    data.resize(written);
    return LzmaFile{props, dict_size, raw.size(), std::move(data)};
}

bool decompress_liblzma(const LzmaFile &file, uint8_t *out, size_t size)
{
    lzma_options_lzma options = liblzma_options(file.props, file.dict_size);
    // Accepts an end marker behind the declared size without requiring one.
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    lzma_set_ext_size(options, size);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options},
                                   {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&stream, filters) != LZMA_OK)
        return false;
    size_t written = 0;
    // Decoding stops once size bytes are out, so a marker behind them may stay unread, and with
    // size 0 no data is read at all.
    return liblzma_run(stream, file.data.data(), file.data.size(), out, size, written) &&
           written == size;
}

LzmaFile compress_lzma_alone(const Bytes &raw, LzmaProperties props, bool end_marker)
{
    // mkdtemp replaces the X's in place, so this must be a writable array, and dir points into it.
    char dir_template[] = "/tmp/lzma_alone.XXXXXX";
    const char *dir = mkdtemp(dir_template);
    if (dir == nullptr)
        throw std::runtime_error("mkdtemp failed");
    const std::string in_path = std::string(dir) + "/in", out_path = std::string(dir) + "/out";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // tool starts.
    std::ofstream(in_path, std::ios::binary)
        .write(reinterpret_cast<const char *>(raw.data()), static_cast<std::streamsize>(raw.size()));
    const std::string command = "lzma_alone e " + in_path + " " + out_path +
                                " -lc" + std::to_string(props.lc) +
                                " -lp" + std::to_string(props.lp) +
                                " -pb" + std::to_string(props.pb) +
                                (end_marker ? " -eos" : "") + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    // The output is read before the files are deleted, and a failed command is reported only after
    // the cleanup. The directory goes last because rmdir removes only empty ones.
    Bytes bytes = status == 0 ? read_bytes(out_path) : Bytes{};
    std::remove(in_path.c_str());
    std::remove(out_path.c_str());
    rmdir(dir);
    if (status != 0)
        throw std::runtime_error("lzma_alone failed: " + command);
    LzmaFile file = lzma_file_parse(bytes);
    // Makes sure the stream really exercises the properties the test case names.
    if (lzma_properties_byte(file.props) != lzma_properties_byte(props))
        throw std::runtime_error("lzma_alone wrote other properties");
    return file;
}

LzmaFile compress_reference(const Bytes &raw, LzmaProperties props, bool end_marker)
{
    // pb does not count: 4/0/4 still goes to liblzma, while 5/3/1 with a sum of 8 goes to
    // lzma_alone.
    if (props.lc + props.lp <= LZMA_LCLP_MAX)
        return compress_liblzma(raw, props, end_marker);
    return compress_lzma_alone(raw, props, end_marker);
}

// ---- guarded memory -------------------------------------------------------------

GuardedInput::GuardedInput(const Bytes &bytes) : size_(static_cast<uint32_t>(bytes.size()))
{
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages and adds one for the fence. With 4096-byte pages, 5000 bytes take
    // two data pages, the fence starts at 8192 and the data at 3192. Empty input maps the fence
    // alone, so reading even one byte faults.
    const size_t data_pages = (bytes.size() + page - 1) / page;
    map_size_ = (data_pages + 1) * page;
    void *map = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
    if (map == MAP_FAILED)
        throw std::runtime_error("mmap failed");
    map_ = static_cast<uint8_t *>(map);
    uint8_t *fence = map_ + data_pages * page;
    mprotect(fence, page, PROT_NONE);
    std::copy(bytes.begin(), bytes.end(), fence - bytes.size());
    data_ = fence - bytes.size();
}

GuardedInput::~GuardedInput() { munmap(map_, map_size_); }

namespace {

constexpr size_t GUARD = 64;  // canary words or bytes on each side
// Starts with room for the guards but zero cells, and zeros are not canaries: the guards read as
// broken until the first workspace_reserve.
std::vector<uint32_t> workspace(2 * GUARD);

}  // namespace

uint32_t *lzma_workspace() { return workspace_cells(); }

// May move the vector, so pointers from earlier workspace_cells calls are no longer valid.
void workspace_reserve(uint32_t cells) { workspace.assign(cells + 2 * GUARD, CANARY_WORD); }

uint32_t *workspace_cells() { return workspace.data() + GUARD; }

bool workspace_guards_intact()
{
    const auto is_canary = [](uint32_t word) { return word == CANARY_WORD; };
    return std::all_of(workspace.begin(), workspace.begin() + GUARD, is_canary) &&
           std::all_of(workspace.end() - GUARD, workspace.end(), is_canary);
}

// out_count is what the decoder is told and room is what it really gets. They differ when the size
// is undeclared: the count is then 0xFFFFFFFF, and the guards show whether the decoder ran past
// room.
GuardedRun guarded_decode(const Bytes &in, LzmaProperties props, uint32_t out_count, size_t room)
{
    const GuardedInput input(in);
    workspace_reserve(lzma_workspace_cells(props));
    Bytes area(room + 2 * GUARD, GUARD_BYTE);
    std::fill(area.begin() + GUARD, area.end() - GUARD, CANARY);
    GuardedRun run{};
    run.params = lzma_params_of(props);
    run.result = lzma_decode(&run.params, input.data(), input.size(), area.data() + GUARD,
                             out_count);
    const auto is_guard = [](uint8_t byte) { return byte == GUARD_BYTE; };
    run.out_guards = std::all_of(area.begin(), area.begin() + GUARD, is_guard) &&
                     std::all_of(area.end() - GUARD, area.end(), is_guard);
    run.work_guards = workspace_guards_intact();
    run.out.assign(area.begin() + GUARD, area.end() - GUARD);
    return run;
}
