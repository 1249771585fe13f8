// boardsim as a user runs it: its output and exit statuses.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// Runs the boardsim program through a shell against small ELF images and checks its exit status
// and its text. Each test builds an argument string, boardsim() runs it and collects the piped
// output, and contains() looks for the expected part. The statuses pinned here are 0 for a
// hand-off or help, 1 for a halt, 2 for a fault or a used-up budget, and 3 for refused arguments
// or images. By default stderr is dropped, so the expected text must come from stdout.
std::string image(const std::string &name) { return std::string(BOARD_IMAGE_DIR) + "/" + name + ".elf"; }

struct Result {
    // Stays -1 when the pipe cannot be opened or the shell does not exit normally, so it matches
    // none of the expected statuses 0 to 3.
    int status = -1;
    std::string out;  // stdout, or stdout and stderr together
};

// Runs boardsim in a shell; redirect says where its stderr goes.
Result boardsim(const std::string &args, const std::string &redirect = "2>/dev/null") {
    // Nothing is quoted: the shell splits args at blanks, so image paths must not contain any.
    const std::string command = std::string(BOARDSIM) + " " + args + " " + redirect;
    Result r;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return r;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) r.out.append(buffer.data(), n);
    // The pipe has been read to its end by now, so the child cannot be stuck writing when this
    // waits for it.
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
    // The loop image takes 1 + 3 * a0 instructions, hence 31 for a0 = 10. Started at its link
    // address, handoff skips the copy and needs 16 instead of 155.
    const Case cases[] = {
        {image("handoff"), 0,
         "boardsim: hand-off to 0x80060000 after 155 instructions, a0=0xa0a0a0a0 a1=0xa1a1a1a1 a2=0xa2a2a2a2 "
         "a3=0xa3a3a3a3\n"},
        {image("handoff") + " --args 1 0x2 3 0xFFFFFFFF", 0, "a0=0x00000001 a1=0x00000002 a2=0x00000003 a3=0xffffffff"},
        {image("handoff") + " --load-addr 0x81800000", 0, "after 16 instructions"},
        {image("handoff") + " --run-kernel", 0, "; kernel: halt at 0x80060000 after 0 instructions"},
        {image("loop") + " --args 10 0 0 0", 1, "boardsim: halt at 0x80060010 after 31 instructions\n"},
        {image("loop") + " --args 1000000 0 0 0 --budget 100", 2, "budget used up"},
        {image("faults") + " --args 2 0 0 0", 2, "fault: read of 4 bytes at 0x88000000 outside RAM"},
        // With 256 MiB 0x88000000 is RAM: the read and the write pass, the next access faults.
        {image("faults") + " --args 2 0 0 0 --ram 256", 2, "fault: 2-byte UART access at 0xb8020014"},
        {image("events") + " --status 0x0040ff01 --config 0x80008483", 1, "halt"},
        {"--help", 0, "--lsr-script"},
    };
    for (const Case &c : cases) {
        const Result r = boardsim(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        EXPECT_TRUE(contains(r.out, c.shows)) << c.args << "\n" << r.out;
    }
}

TEST(Boardsim, BadUsageAndBadImagesExitWithThree) {
    const std::string elf = image("loop");
    const std::string not_elf = std::string(BOARD_IMAGE_DIR) + "/../board_tests_not_an_image";
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // boardsim opens the file.
    std::ofstream(not_elf) << "hello\n";
    struct Case {
        std::string args;
        std::string says;
    };
    // Boundary values: 0x101 is 257 MiB, one more than the 256 accepted above, and 8 bytes from
    // 0x83fffffc run 4 bytes past 0x84000000.
    const Case cases[] = {
        {"", "no image given"},
        {elf + " --budget", "--budget needs 1 value"},
        {elf + " --budget 12x", "bad budget '12x'"},
        {elf + " --args 1 2 3", "--args needs 4 value"},
        {elf + " --ram 0x101", "bad RAM size"},
        {elf + " --frobnicate", "unknown option --frobnicate"},
        {elf + " " + elf, "more than one image"},
        {"/nonexistent/image.elf", "cannot read /nonexistent/image.elf"},
        {not_elf, "not an ELF file"},
        {elf + " --status 0xffffffff", "cannot hold Status"},
        {elf + " --load-addr 0x84000000", "outside RAM"},
        {elf + " --dump out.bin 0x83fffffc 8", "outside RAM"},
        {elf + " --lsr-script 0x60,,0x20", "bad LSR script word ''"},
    };
    for (const Case &c : cases) {
        const Result r = boardsim(c.args, "2>&1");
        EXPECT_EQ(r.status, 3) << c.args << "\n" << r.out;
        EXPECT_TRUE(contains(r.out, c.says)) << c.args << "\n" << r.out;
    }
}

TEST(Boardsim, PrintsTheConsoleAsReceivedThenTheSummary) {
    const Result plain = boardsim(image("uart"));
    EXPECT_EQ(plain.out, "Hi\nboardsim: halt at 0x80060044 after 48 instructions\n");
    // A console that stops mid-line gets a line end before the summary: here
    // the UART stays busy after "Hi".
    std::string busy = "0x60,0x60,0x60,0x60";
    // The four ready words serve the reads before and after 'H' and 'i'. The zeros then hold up
    // the newline until the budget ends.
    for (int i = 0; i < 100; ++i) busy += ",0";
    const Result cut = boardsim(image("uart") + " --lsr-script " + busy + " --budget 200");
    EXPECT_EQ(cut.status, 2);
    EXPECT_TRUE(cut.out.starts_with("Hi\nboardsim: budget used up")) << cut.out;
}

TEST(Boardsim, DumpWritesMemoryAfterTheRun) {
    const std::filesystem::path dump = std::filesystem::path(BOARD_IMAGE_DIR) / "handoff.dump";
    // A dump left by an earlier run would otherwise pass for this one's.
    std::filesystem::remove(dump);
    const Result r = boardsim(image("handoff") + " --dump " + dump.string() + " 0x81800000 0x5c --dump " +
                              dump.string() + ".kernel 0x80060000 8");
    EXPECT_EQ(r.status, 0) << r.out;
    std::ifstream copy(dump, std::ios::binary), file(image("handoff"), std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string copied((std::istreambuf_iterator<char>(copy)), std::istreambuf_iterator<char>());
    const std::string elf((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Must stop the test on a mismatch: an empty dump would be found in any file.
    ASSERT_EQ(copied.size(), 0x5Cu);
    EXPECT_TRUE(contains(elf, copied));  // the image, byte for byte, at its link address
    std::ifstream kernel(dump.string() + ".kernel", std::ios::binary);
    const std::string k((std::istreambuf_iterator<char>(kernel)), std::istreambuf_iterator<char>());
    // The explicit length keeps the zero bytes, at which a plain literal would be cut off.
    EXPECT_EQ(k, std::string("\x10\x00\xff\xff\x00\x00\x00\x00", 8));
}

TEST(Boardsim, TracePrintsTheEventLogToStderr) {
    // Order matters: stderr is joined to the pipe first, and only then is stdout discarded. The
    // summary line goes to stdout and so must be absent.
    const Result r = boardsim(image("events") + " --trace", "2>&1 >/dev/null");
    EXPECT_TRUE(contains(r.out, "80060000: mtc0 $18,0 <- 0x00000000\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "80060054: cache 0x15, 0x81800000\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "80060068: sync\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "boardsim:")) << r.out;
}

}  // namespace
