// boardsim as a user runs it: its output and exit statuses.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>

#include "tests/image_test_support.h"

namespace {

// Runs the boardsim program through a shell against small ELF images and checks its exit status
// and its text. Each test builds an argument string, boardsim() runs it and collects the piped
// output, and contains() looks for the expected part. The statuses pinned here are 0 for a
// hand-off or help, 1 for a halt, 2 for a fault or a used-up budget, and 3 for refused arguments
// or images. By default stderr is dropped, so the expected text must come from stdout.
std::string image(const std::string &name) { return std::string(BOARD_IMAGE_DIR) + "/" + name + ".elf"; }

// An image's path as a word for the shell, whatever the build directory's name holds.
std::string image_word(const std::string &name) { return shell_word(image(name)); }

struct Result {
    // Stays -1 when the pipe cannot be opened or the shell does not exit normally, so it matches
    // none of the expected statuses 0 to 3.
    int status = -1;
    std::string out;  // stdout, or stdout and stderr together
};

// Runs boardsim in a shell, for 20 s at most; redirect says where its stderr goes.
Result boardsim(const std::string &args, const std::string &redirect = "2>/dev/null") {
    const std::string command = "timeout 20 " + shell_word(BOARDSIM) + " " + args + " " + redirect;
    Result r;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return r;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) r.out.append(buffer.data(), n);
    const int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(Boardsim, ExitStatusSaysHowTheRunEnded) {
    struct Case {
        std::string args;
        int status;
        std::string shows;
    };
    const Case cases[] = {
        {image_word("handoff"), 0,
         "boardsim: hand-off to 0x80060000 after 155 instructions, a0=0xa0a0a0a0 a1=0xa1a1a1a1 a2=0xa2a2a2a2 "
         "a3=0xa3a3a3a3\n"},
        {image_word("handoff") + " --args 1 0x2 3 0xFFFFFFFF", 0, "a0=0x00000001 a1=0x00000002 a2=0x00000003 a3=0xffffffff"},
        {image_word("handoff") + " --load-addr 0x81800000", 0, "after 16 instructions"},
        {image_word("handoff") + " --run-kernel", 0, "; kernel: halt at 0x80060000 after 0 instructions"},
        {image_word("loop") + " --args 10 0 0 0", 1, "boardsim: halt at 0x80060010 after 31 instructions\n"},
        {image_word("loop") + " --args 1000000 0 0 0 --budget 100", 2, "budget used up"},
        {image_word("faults") + " --args 2 0 0 0", 2, "fault: read of 4 bytes at 0x88000000 outside RAM"},
        // With 256 MiB 0x88000000 is RAM: the read and the write pass, the next access faults.
        {image_word("faults") + " --args 2 0 0 0 --ram 256", 2, "fault: 2-byte UART access at 0xb8020014"},
        {image_word("events") + " --status 0x0040ff01 --config 0x80008483", 1, "halt"},
        {"--help", 0, "--lsr-script"},
    };
    for (const Case &c : cases) {
        const Result r = boardsim(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        EXPECT_TRUE(contains(r.out, c.shows)) << c.args << "\n" << r.out;
    }
}

TEST(Boardsim, BadUsageAndBadImagesExitWithThree) {
    const std::string elf = image_word("loop");
    const std::string not_elf = std::string(BOARD_IMAGE_DIR) + "/../board_tests_not_an_image";
    std::ofstream(not_elf) << "hello\n";
    const std::string fifo = std::string(BOARD_IMAGE_DIR) + "/../board_tests_dump_fifo";
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    struct Case {
        std::string args;
        std::string says;
    };
    const Case cases[] = {
        {"", "no image given"},
        {elf + " --budget", "--budget needs 1 value"},
        {elf + " --budget 12x", "bad budget '12x'"},
        {elf + " --args 1 2 3", "--args needs 4 value"},
        {elf + " --ram 0x101", "bad RAM size"},
        {elf + " --ram 0", "bad RAM size '0'"},
        {elf + " --frobnicate", "unknown option --frobnicate"},
        {elf + " " + elf, "more than one image"},
        {"/nonexistent/image.elf", "boardsim: /nonexistent/image.elf: cannot open (No such file or directory)"},
        {shell_word(not_elf), "not an ELF file"},
        {elf + " --status 0xffffffff", "cannot hold Status"},
        {elf + " --load-addr 0x84000000", "outside RAM"},
        {elf + " --dump out.bin 0x83fffffc 8", "outside RAM"},
        {elf + " --lsr-script 0x60,,0x20", "bad LSR script word ''"},
        // After the run: a dump that cannot be written.
        {elf + " --args 1 0 0 0 --dump " + shell_word(BOARD_IMAGE_DIR) + " 0x80060000 4",
         ": cannot write the dump (Is a directory)"},
        {elf + " --args 1 0 0 0 --dump " + shell_word(fifo) + " 0x80060000 4", ": cannot write the dump (a FIFO with no reader)"},
    };
    for (const Case &c : cases) {
        const Result r = boardsim(c.args, "2>&1");
        EXPECT_EQ(r.status, 3) << c.args << "\n" << r.out;
        EXPECT_TRUE(contains(r.out, c.says)) << c.args << "\n" << r.out;
    }
    unlink(fifo.c_str());
}

TEST(Boardsim, PrintsTheConsoleAsReceivedThenTheSummary) {
    const Result plain = boardsim(image_word("uart"));
    EXPECT_EQ(plain.out, "Hi\nboardsim: halt at 0x80060044 after 48 instructions\n");
    // A console that stops mid-line gets a line end before the summary: here
    // the UART stays busy after "Hi".
    std::string busy = "0x60,0x60,0x60,0x60";
    for (int i = 0; i < 100; ++i) busy += ",0";
    const Result cut = boardsim(image_word("uart") + " --lsr-script " + busy + " --budget 200");
    EXPECT_EQ(cut.status, 2);
    EXPECT_TRUE(cut.out.starts_with("Hi\nboardsim: budget used up")) << cut.out;
}

TEST(Boardsim, DumpWritesMemoryAfterTheRun) {
    const std::filesystem::path dump = std::filesystem::path(BOARD_IMAGE_DIR) / "handoff.dump";
    std::filesystem::remove(dump);
    const Result r = boardsim(image_word("handoff") + " --dump " + shell_word(dump.string()) + " 0x81800000 0x5c --dump " +
                              shell_word(dump.string() + ".kernel") + " 0x80060000 8");
    EXPECT_EQ(r.status, 0) << r.out;
    std::ifstream copy(dump, std::ios::binary), file(image("handoff"), std::ios::binary);
    const std::string copied((std::istreambuf_iterator<char>(copy)), std::istreambuf_iterator<char>());
    const std::string elf((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_EQ(copied.size(), 0x5Cu);
    EXPECT_TRUE(contains(elf, copied));  // the image, byte for byte, at its link address
    std::ifstream kernel(dump.string() + ".kernel", std::ios::binary);
    const std::string k((std::istreambuf_iterator<char>(kernel)), std::istreambuf_iterator<char>());
    EXPECT_EQ(k, std::string("\x10\x00\xff\xff\x00\x00\x00\x00", 8));

    // A dump cut short (here by a file size limit of a few KiB) leaves no part of itself.
    const std::string limited = "sh -c " + shell_word("trap '' XFSZ; ulimit -f 8; exec " + shell_word(BOARDSIM) + " \"$@\"") +
                                " sh " + image_word("handoff") + " --dump " + shell_word(dump.string()) +
                                " 0x80000000 0x100000";
    const CommandResult said = run_command(limited);
    EXPECT_EQ(said.status, 3) << said.output;
    EXPECT_TRUE(contains(said.output, ": cannot write the dump (File too large)")) << said.output;
    EXPECT_FALSE(std::filesystem::exists(dump)) << "a partial dump is left";
}

TEST(Boardsim, TracePrintsTheEventLogToStderr) {
    const Result r = boardsim(image_word("events") + " --trace", "2>&1 >/dev/null");
    EXPECT_TRUE(contains(r.out, "80060000: mtc0 $18,0 <- 0x00000000\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "80060054: cache 0x15, 0x81800000\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "80060068: sync\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "boardsim:")) << r.out;
}

// ---- bad image files -------------------------------------------------------

struct Exec {
    bool exited = false;  // false: killed by a signal or by the time limit
    int status = -1;
    std::string out, err;
    long max_rss_kib = 0;
};

std::string read_all(int fd) {
    std::string text;
    std::array<char, 4096> buffer;
    ssize_t n;
    while ((n = read(fd, buffer.data(), buffer.size())) > 0) text.append(buffer.data(), static_cast<size_t>(n));
    return text;
}

// Runs boardsim without a shell, so a path reaches it byte for byte, and
// kills it if it is still running after the time limit.
Exec run_boardsim(const std::vector<std::string> &args, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const std::string base = std::string(BOARD_IMAGE_DIR) + "/../boardsim_exec." + std::to_string(getpid());
    const std::string out_file = base + ".out", err_file = base + ".err";
    std::vector<char *> argv;
    std::string program = BOARDSIM;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (std::string &a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    Exec e;
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (wait4(pid, &status, WNOHANG, &usage) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &usage);
            return e;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    e.exited = WIFEXITED(status);
    e.status = e.exited ? WEXITSTATUS(status) : -1;
    e.max_rss_kib = usage.ru_maxrss;
    const int out = open(out_file.c_str(), O_RDONLY), err = open(err_file.c_str(), O_RDONLY);
    e.out = read_all(out);
    e.err = read_all(err);
    close(out);
    close(err);
    std::filesystem::remove(out_file);
    std::filesystem::remove(err_file);
    return e;
}

void put_be(std::vector<uint8_t> &f, size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) f[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}

TEST(Boardsim, RefusesNonRegularTruncatedAndMalformedFilesByName) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(BOARD_IMAGE_DIR) / ".." / "boardsim_bad_images";
    fs::remove_all(dir);
    fs::create_directories(dir);
    // loop.elf: the ELF header, one program header at 52, its 32-byte segment at 0x10000.
    const std::vector<uint8_t> good = read_bytes(image("loop"));
    ASSERT_GT(good.size(), 0x10020u);
    constexpr uint64_t HUGE = uint64_t{5} << 30;  // sparse: no disk space, but stat says 5 GiB
    const auto file = [&](const std::string &name, std::vector<uint8_t> bytes, uint64_t size = 0) {
        const fs::path path = dir / name;
        write_bytes(path.string(), bytes);
        if (size != 0) fs::resize_file(path, size);
        return path.string();
    };
    const auto cut = [&](size_t length) {
        return file("cut" + std::to_string(length) + ".elf", {good.begin(), good.begin() + static_cast<ptrdiff_t>(length)});
    };
    const auto spoiled = [&](const std::string &name, const std::function<void(std::vector<uint8_t> &)> &spoil,
                             uint64_t size = 0) {
        std::vector<uint8_t> bytes = good;
        spoil(bytes);
        return file(name, bytes, size);
    };
    const std::string fifo = (dir / "fifo.elf").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);

    struct Case {
        std::string path;
        std::string says;  // after "boardsim: PATH: "
    };
    const Case cases[] = {
        {dir.string(), "not a regular file (a directory)"},
        {fifo, "not a regular file (a FIFO)"},
        {"/dev/zero", "not a regular file (a character device)"},
        {(dir / "missing.elf").string(), "cannot open (No such file or directory)"},
        {file("empty.elf", {}), "not an ELF file (0 bytes, less than the 52-byte ELF header)"},
        {cut(1), "not an ELF file (1 byte, less than the 52-byte ELF header)"},
        {cut(16), "not an ELF file (16 bytes,"},
        {cut(51), "not an ELF file (51 bytes,"},
        {cut(52), "program header table (1 entry of 32 bytes at offset 52) lies outside the file (52 bytes)"},
        {cut(83), "program header table (1 entry of 32 bytes at offset 52) lies outside the file (83 bytes)"},
        {cut(0x10000 + 31), "segment 0 (32 bytes at offset 65536) lies outside the file (65567 bytes)"},
        {spoiled("phnum.elf", [](auto &f) { put_be(f, 44, 0xFFFF, 2); }),
         "program header table (65535 entries of 32 bytes at offset 52) lies outside the file"},
        {spoiled("phentsize0.elf", [](auto &f) { put_be(f, 42, 0, 2); }),
         "program header entries too small for one (e_phentsize 0, at least 32)"},
        {spoiled("misaligned.elf", [](auto &f) { put_be(f, 24, 0x80060002, 4); }),
         "entry point 0x80060002 is not word-aligned"},
        {file("zeros.elf", {}, HUGE), "not an ELF file (no ELF magic number)"},
        // A segment that claims more of the huge file than any RAM is refused
        // before a byte of it is read.
        {spoiled("claims.elf",
                 [](auto &f) {
                     put_be(f, 52 + 16, 0x10001000, 4);
                     put_be(f, 52 + 20, 0x10001000, 4);
                 },
                 HUGE),
         "the loadable segments need more than the board's largest RAM (268439552 bytes, at most 268435456)"},
        // Names reach boardsim as they are; "--" lets one start with '-'.
        {file("-a 'b' \"c\" $d.elf", {'E', 'L', 'F'}), "not an ELF file (3 bytes,"},
    };
    for (const Case &c : cases) {
        const Exec e = run_boardsim({"--", c.path});
        ASSERT_TRUE(e.exited) << c.path << ": killed or still running";
        EXPECT_EQ(e.status, 3) << c.path << "\n" << e.err;
        // One line: "boardsim: PATH: what is wrong (figure)".
        EXPECT_TRUE(e.err.starts_with("boardsim: " + c.path + ": ") && contains(e.err, c.says) &&
                    e.err.find('\n') == e.err.size() - 1)
            << c.path << ": " << e.err;
        EXPECT_EQ(e.out, "") << c.path;
        EXPECT_LT(e.max_rss_kib, 64 * 1024) << c.path << ": memory in proportion to the file";
    }

    // Only the headers and the segments are read: a good image at the head of
    // a huge file boots.
    const std::string padded = file("padded.elf", good, HUGE);
    const Exec boot = run_boardsim({padded, "--args", "1", "0", "0", "0"});
    EXPECT_EQ(boot.status, 1) << boot.err;
    EXPECT_TRUE(contains(boot.out, "boardsim: halt at 0x80060010")) << boot.out;
    EXPECT_LT(boot.max_rss_kib, 512 * 1024);

    // A dump is never written over the image, by whatever name.
    const std::string mine = file("mine.elf", good);
    fs::create_symlink("mine.elf", dir / "link.elf");
    for (const std::string &dump : {mine, (dir / "link.elf").string(), (dir / "." / "mine.elf").string()}) {
        const Exec e = run_boardsim({mine, "--args", "1", "0", "0", "0", "--dump", dump, "0x80060000", "4"});
        EXPECT_EQ(e.status, 3) << dump;
        EXPECT_EQ(e.err, "boardsim: " + dump + ": a dump would overwrite the image (the same file as " + mine + ")\n");
        EXPECT_EQ(read_bytes(mine), good) << dump;
    }
    fs::remove_all(dir);
}

}  // namespace
