// boardsim: boots an image file on the emulated board and shows its serial line.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board/board.h"

namespace {

// These are the process's exit statuses, so they must agree with the list that closes USAGE. The
// help option returns EXIT_HAND_OFF too, without booting anything.
constexpr int EXIT_HAND_OFF = 0;
constexpr int EXIT_HALT = 1;
constexpr int EXIT_FAULT = 2;  // also the budget
constexpr int EXIT_USAGE = 3;  // bad usage, unreadable or refused image

// Printed with the default budget as its one argument.
constexpr const char *USAGE = R"(usage: boardsim [options] [--] IMAGE.elf

Boots an ELF32 big-endian MIPS executable on the emulated board (24Kc core,
RAM through kseg0 from physical 0, UART at 0xB8020000) the way the boot
monitor does, prints the console bytes as the serial line carries them, then
one summary line of how the run ended.

Numbers are decimal, or hexadecimal with a 0x prefix.

  --args A0 A1 A2 A3   the boot monitor's four arguments
                       (default 0xa0a0a0a0 0xa1a1a1a1 0xa2a2a2a2 0xa3a3a3a3)
  --load-addr ADDR     load the image at ADDR instead of its own address,
                       entering at the same offset
  --ram MIB            RAM size in MiB, 1 to 256 (default 64)
  --status V           Status at entry (default 0x00400004); must be kernel mode
                       and a value the 24Kc model can hold
  --config V           Config at entry (default 0x80008482); only K0 (bits 2:0)
                       can differ
  --lsr-script W,W,... what successive LSR reads return; afterwards 0x60
  --budget N           stop after N instructions (default %llu, enough
                       to boot any image the image build makes)
  --run-kernel         at the hand-off keep running the kernel, and report how
                       its run ends too; the kernel runs on what the boot left
                       of the budget
  --dump FILE ADDR LEN after the run write LEN bytes of memory from ADDR to
                       FILE (may be given more than once)
  --trace              print the cache and coprocessor-0 log to stderr
  --help               show this text
  --                   what follows is the image, even if it starts with '-'

The hand-off is the first instruction at 0x80060000 after code has run at or
above 0x81800000; the run stops there unless --run-kernel is given. A halt is
a branch to itself.

Exit status: 0 hand-off (also when the kernel ran on), 1 halt, 2 fault or
budget used up, 3 bad usage, an image the board refuses or a dump that cannot
be written (the run itself is reported first).
)";

// One dump request as typed. Its range is checked only once the whole command line is read,
// because a RAM size given after it still counts.
struct Dump {
    std::string file;
    uint32_t address;
    uint32_t length;
};

// It never returns, which is what lets callers go on to use a value after a failed check without a
// branch of their own.
[[noreturn]] void usage_error(const std::string &message) {
    std::fprintf(stderr, "boardsim: %s (boardsim --help lists the options)\n", message.c_str());
    std::exit(EXIT_USAGE);
}

// A refusal of a file: "boardsim: FILE: what is wrong (figure)".
int refuse(const std::string &what) {
    std::fprintf(stderr, "boardsim: %s\n", what.c_str());
    // Returned rather than exited with, so main can end on it before the run, yet carry on with
    // the remaining dumps after one fails.
    return EXIT_USAGE;
}

uint64_t parse_number(const char *text, uint64_t max, const char *what) {
    // The base is settled here and passed on explicitly, so a leading zero does not mean octal:
    // 010 is ten.
    const bool is_hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char *digits = is_hex ? text + 2 : text;
    char *end = nullptr;
    // strtoull leaves errno alone on success, so an ERANGE left from earlier would get a good
    // number refused.
    errno = 0;
    // strtoull would accept a leading sign and wrap a negative value. Text whose digits are
    // missing or begin with a sign skips the call, so end stays null and the next test refuses it.
    const unsigned long long v = *digits == '\0' || *digits == '-' || *digits == '+' ? 0 : std::strtoull(digits, &end, is_hex ? 16 : 10);
    // A non-null end must point at the terminator, so 12k is refused at the k. ERANGE has to be
    // tested separately: on overflow strtoull returns the largest 64-bit value, which v > max lets
    // through when max is UINT64_MAX, as it is for the budget.
    if (end == nullptr || *end != '\0' || errno == ERANGE || v > max)
        usage_error(std::string("bad ") + what + " '" + text + "'");
    return v;
}

uint32_t parse_word(const char *text, const char *what) {
    return static_cast<uint32_t>(parse_number(text, UINT32_MAX, what));
}

// Splits at commas and needs a number in each place: "0x60,0" gives two words, while "1,,2" or a
// trailing comma hands parse_word an empty string and ends the program.
std::vector<uint32_t> parse_words(const std::string &list) {
    std::vector<uint32_t> words;
    size_t at = 0;
    for (;;) {
        const size_t comma = list.find(',', at);
        // For the last word comma is npos, so the count is far too large and substr cuts it at the
        // end of the list.
        words.push_back(parse_word(list.substr(at, comma - at).c_str(), "LSR script word"));
        if (comma == std::string::npos) return words;
        at = comma + 1;
    }
}

// Compares device and inode instead of names, so a link or another spelling of the path is still
// recognised. If either file does not exist the answer is false, as for a dump yet to be created.
bool same_file(const std::string &a, const std::string &b) {
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A dump that cannot be written whole leaves no part of itself in a regular
// file (a device such as /dev/stdout is written as it is). Opened without
// blocking: a FIFO with no reader is refused, not waited on.
bool write_file(const std::string &path, std::span<const uint8_t> bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    // Non-blocking mode was wanted only for the open. Left on, a full pipe would make write fail
    // with EAGAIN instead of waiting for the reader.
    bool ok = fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0;
    // write may take fewer bytes than asked, so the loop resumes after those done. An empty span
    // skips it and leaves an empty file.
    for (size_t done = 0; ok && done < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 counts as failure too, otherwise the loop could spin without progress.
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // close stands first so that the descriptor is released even after a failed write. An error
    // that shows up only at close also fails the dump.
    ok = close(fd) == 0 && ok;
    if (!ok) {
        // stat and remove may overwrite errno, which main still needs for its message.
        const int error = errno;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) std::remove(path.c_str());
        errno = error;
    }
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    BoardConfig config;
    std::optional<std::string> image_path;
    std::vector<Dump> dumps;
    bool trace = false;

    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        const auto need = [&](int count) {
            // The last value would sit at i + count, which must be below argc: with a lone
            // "--ram", argc is 2 and i is 1, so 1 + 1 >= 2 is refused.
            if (i + count >= argc) usage_error(opt + " needs " + std::to_string(count) + " value(s)");
        };
        if (opt == "--help" || opt == "-h") {
            // USAGE is the format string itself, so a literal percent sign added to it must be
            // doubled.
            std::printf(USAGE, static_cast<unsigned long long>(DEFAULT_BUDGET));
            return EXIT_HAND_OFF;
        } else if (opt == "--args") {
            need(4);
            for (auto &a : config.args) a = parse_word(argv[++i], "argument");
        } else if (opt == "--load-addr") {
            need(1);
            config.load_addr = parse_word(argv[++i], "load address");
        } else if (opt == "--ram") {
            need(1);
            config.ram_mib = static_cast<uint32_t>(parse_number(argv[++i], MAX_RAM_MIB, "RAM size"));
            // parse_number has only an upper bound, so zero is caught here.
            if (config.ram_mib == 0) usage_error(std::string("bad RAM size '") + argv[i] + "'");
        } else if (opt == "--status") {
            need(1);
            config.status = parse_word(argv[++i], "Status");
        } else if (opt == "--config") {
            need(1);
            config.config = parse_word(argv[++i], "Config");
        } else if (opt == "--lsr-script") {
            need(1);
            config.lsr_script = parse_words(argv[++i]);
        } else if (opt == "--budget") {
            need(1);
            config.budget = parse_number(argv[++i], UINT64_MAX, "budget");
        } else if (opt == "--run-kernel") {
            config.run_kernel = true;
        } else if (opt == "--dump") {
            need(3);
            Dump d{argv[i + 1], parse_word(argv[i + 2], "dump address"), parse_word(argv[i + 3], "dump length")};
            dumps.push_back(d);
            i += 3;
        } else if (opt == "--trace") {
            trace = true;
        } else if (opt == "--") {
            // i + 2 < argc means at least two arguments follow. If none does, image_path stays
            // empty and the check after the loop reports it.
            if (image_path || i + 2 < argc) usage_error("more than one image given");
            if (i + 1 < argc) image_path = argv[++i];
        } else if (opt.starts_with("-")) {
            usage_error("unknown option " + opt);
        } else if (image_path) {
            usage_error("more than one image given");
        } else {
            image_path = opt;
        }
    }
    if (!image_path) usage_error("no image given");
    for (const Dump &d : dumps) {
        // This must be caught here: board_memory returns an empty span for a range outside RAM,
        // and write_file would store that as an empty file and report success.
        if (!board_in_ram(d.address, d.length, config.ram_mib))
            usage_error("--dump " + d.file + ": " + std::to_string(d.length) + " bytes at " + hex_word(d.address) +
                        " lie outside RAM (" + std::to_string(config.ram_mib) + " MiB)");
    }

    std::string error;
    auto image = read_elf_file(*image_path, error);
    if (!image) return refuse(error);
    config.image = std::move(*image);
    for (const Dump &d : dumps) {
        // write_file truncates its target as it opens it, so a dump onto the image would destroy
        // it. Testing before the boot also spares a long run.
        if (same_file(d.file, *image_path))
            return refuse(d.file + ": a dump would overwrite the image (the same file as " + *image_path + ")");
    }

    const BoardRun run = board_boot(config);
    if (run.stop.end == RunEnd::refused) return refuse(*image_path + ": " + run.error);

    // Written by length, since console bytes may include zeros.
    std::fwrite(run.console.data(), 1, run.console.size(), stdout);
    // Gives the summary a line of its own when the console output stops in mid-line.
    if (!run.console.empty() && run.console.back() != '\n' && run.console.back() != '\r') std::fputc('\n', stdout);
    std::printf("boardsim: %s\n", describe_run(run).c_str());
    // The trace goes to another stream, and a dump to /dev/stdout bypasses stdio's buffer. Without
    // the flush either could appear ahead of the console text.
    std::fflush(stdout);

    if (trace) {
        for (const BoardEvent &e : run.events) std::fprintf(stderr, "%s\n", describe_event(e).c_str());
        if (run.events_truncated) std::fprintf(stderr, "(log truncated)\n");
    }

    // Fault and budget both keep this default. Only the image's own run decides: a kernel that
    // faults after the hand-off still gives EXIT_HAND_OFF.
    int status = EXIT_FAULT;
    if (run.stop.end == RunEnd::hand_off) status = EXIT_HAND_OFF;
    else if (run.stop.end == RunEnd::halt) status = EXIT_HALT;

    for (const Dump &d : dumps) {
        if (!write_file(d.file, board_memory(run, d.address, d.length))) {
            struct stat st;
            // Opening a FIFO for writing without blocking fails with ENXIO when nobody reads it,
            // but some devices give ENXIO as well, so the file type is checked before the message
            // blames a missing reader.
            const bool no_reader = errno == ENXIO && stat(d.file.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
            refuse(d.file + ": cannot write the dump (" + (no_reader ? "a FIFO with no reader" : std::strerror(errno)) +
                   ")");
            // A failed dump replaces even a hand-off status, and the loop still tries the others.
            status = EXIT_USAGE;
        }
    }
    return status;
}
