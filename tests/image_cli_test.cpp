// The image build as a user drives it, through `make image` and through
// image/build-image.sh: bad inputs and bad OUTs are refused or fail with one
// line and the documented status, the user's files stay as they were, and a
// signal in the middle of a build leaves no temporary folder, no process and
// either the old image set or the new one.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/image_test_support.h"

extern char **environ;

namespace {

const std::string SOURCE = IMAGE_TEST_SOURCE_DIR;
const std::string SCRIPT = SOURCE + "/image/build-image.sh";


// One setting of the build: the make variable and the script option.
struct Setting {
    std::string variable;  // KERNEL, PAYLOAD, OUT, DICT; LINK_SET (the script's alone); CROSS_COMPILE
    std::string value;     // "@" stands for the case's directory
};

std::string option_of(const std::string &variable) {
    std::string option = "--";
    for (char c : variable) option += c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return option;
}

std::string expand(const std::string &text, const std::string &dir) {
    std::string out;
    for (char c : text) {
        if (c == '@')
            out += dir;
        else
            out += c;
    }
    return out;
}

enum class Via { Script, Make };

// make as a user types it, not as a child of the make that may run the tests
// (whose variables and flags would reach it through MAKEFLAGS).
const std::string MAKE = "env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make";

// The command line a user would type; the script runs in dir, make in the
// source tree (its recipes name the tree's files relative to it).
// CROSS_COMPILE goes through the environment, either way.
std::string command_for(Via via, const std::vector<Setting> &settings, const std::string &dir) {
    std::string env;
    std::vector<Setting> given;
    for (const Setting &s : settings) {
        if (s.variable == "CROSS_COMPILE")
            env += "CROSS_COMPILE=" + shell_word(expand(s.value, dir)) + " ";
        else
            given.push_back(s);
    }
    std::string command;
    if (via == Via::Script) {
        command = "cd " + shell_word(dir) + " && " + env + "timeout 60 " + shell_word(SCRIPT) + " --build " + shell_word(BUILD);
        for (const Setting &s : given) {
            command.append(" ").append(option_of(s.variable));
            command.append(" ").append(shell_word(expand(s.value, dir)));
        }
    } else {
        // -o build: the tree is built already; make image would only check it.
        command = "cd " + shell_word(SOURCE) + " && " + env + "timeout 60 " + MAKE + " -o build image " +
                  shell_word("BUILD=" + BUILD);
        for (const Setting &s : given) command.append(" ").append(shell_word(s.variable + "=" + expand(s.value, dir)));
    }
    return command;
}

// Every file in dir with its bytes (a FIFO or a huge file by its size alone).
std::map<std::string, std::string> snapshot(const std::string &dir) {
    std::map<std::string, std::string> files;
    for (const std::string &name : list_dir(dir)) {
        struct stat st;
        const std::string path = dir + "/" + name;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode) && st.st_size < (1 << 20)) {
            const std::vector<uint8_t> bytes = read_bytes(path);
            files[name] = std::string(bytes.begin(), bytes.end());
        } else {
            files[name] = "mode " + std::to_string(st.st_mode) + " size " + std::to_string(st.st_size);
        }
    }
    return files;
}

struct BadInput {
    const char *name;
    std::function<void(const std::string &dir)> prepare;  // the inputs, in dir
    std::vector<Setting> settings;
    int script_status;              // make gives 2 for 1 and 2 alike
    std::vector<std::string> words;  // in the message; "@" stands for dir
    std::vector<std::string> after;  // the names in dir afterwards
    bool make_too = true;            // false: a relative path, which make takes as the tree's
};

void kernel_file(const std::string &dir) { write_bytes(dir + "/k.bin", read_bytes(SAMPLE_KERNEL)); }

// A ready payload: the sample kernel packed by the build's own tool.
void payload_file(const std::string &dir, const std::string &name) {
    kernel_file(dir);
    const CommandResult packed = run_command(shell_word(BUILD + "/image/image_tool") + " pack --kernel " +
                                             shell_word(dir + "/k.bin") + " --out " + shell_word(dir + "/" + name));
    ASSERT_EQ(packed.status, 0) << packed.output;
    std::remove((dir + "/k.bin").c_str());
}

void run_in(const std::string &dir, const std::string &command) {
    const CommandResult result = run_command("cd " + shell_word(dir) + " && " + command);
    ASSERT_EQ(result.status, 0) << command << ":\n" << result.output;
}

const std::vector<std::string> BUILT = {"k.bin", "o.elf", "o.link.elf", "o.map"};

// The kernel, and the board libraries copied to "libs here/" with a link set
// naming them there: one file a line, blanks and all.
void kernel_and_blank_link_set(const std::string &dir) {
    kernel_file(dir);
    run_in(dir, "mkdir 'libs here'");
    std::ifstream in(BUILD + "/board-side/image/link-set.txt");
    std::ofstream set(dir + "/set.txt");
    for (std::string lib; std::getline(in, lib);) {
        const std::string copy = dir + "/libs here/" + lib.substr(lib.rfind('/') + 1);
        write_bytes(copy, read_bytes(lib));
        set << copy << "\n";
    }
}

const std::vector<BadInput> BAD_INPUTS = {
    // OUT is an input: by the same name, by another spelling, by a link, or
    // through a companion.
    {"OutIsTheKernel", kernel_file, {{"KERNEL", "@/k.bin"}, {"OUT", "@/k.bin"}}, 2,
     {"refused: @/k.bin: OUT is the same file as the kernel @/k.bin"}, {"k.bin"}},
    {"OutIsThePayload", [](auto &d) { payload_file(d, "p.lzma"); }, {{"PAYLOAD", "@/p.lzma"}, {"OUT", "@/p.lzma"}},
     2, {"OUT is the same file as the payload"}, {"p.lzma"}},
    {"OutIsTheKernelByAnotherSpelling", kernel_file, {{"KERNEL", "@/k.bin"}, {"OUT", "@/./k.bin"}}, 2,
     {"OUT is the same file as the kernel"}, {"k.bin"}},
    {"OutIsASymlinkToTheKernel", [](auto &d) { kernel_file(d), run_in(d, "ln -s k.bin o.elf"); },
     {{"KERNEL", "@/k.bin"}, {"OUT", "@/o.elf"}}, 2, {"OUT is the same file as the kernel"}, {"k.bin", "o.elf"}},
    {"OutIsAHardLinkToTheKernel", [](auto &d) { kernel_file(d), run_in(d, "ln k.bin o.elf"); },
     {{"KERNEL", "@/k.bin"}, {"OUT", "@/o.elf"}}, 2, {"OUT is the same file as the kernel"}, {"k.bin", "o.elf"}},
    // Through a link, so that a build that took it would replace the link.
    {"OutIsALinkToTheBuildScript", [](auto &d) { kernel_file(d), run_in(d, "ln -s " + shell_word(SCRIPT) + " o.elf"); },
     {{"KERNEL", "@/k.bin"}, {"OUT", "@/o.elf"}}, 2, {"@/o.elf: OUT is the same file as the build script"},
     {"k.bin", "o.elf"}},
    {"MapBesideOutIsTheKernel", [](auto &d) { kernel_file(d), run_in(d, "mv k.bin o.map"); },
     {{"KERNEL", "@/o.map"}, {"OUT", "@/o.elf"}}, 2, {"@/o.map: the map beside OUT is the same file as the kernel"},
     {"o.map"}},
    {"LinkBesideOutIsThePayload", [](auto &d) { payload_file(d, "o.link.elf"); },
     {{"PAYLOAD", "@/o.link.elf"}, {"OUT", "@/o.elf"}}, 2, {"the link beside OUT is the same file as the payload"},
     {"o.link.elf"}},
    // Inputs that are not regular files, or too large to be one.
    {"KernelIsADirectory", [](auto &d) { run_in(d, "mkdir k.bin"); }, {{"KERNEL", "@/k.bin"}, {"OUT", "@/o.elf"}},
     2, {"refused: kernel @/k.bin is a directory, not a regular file"}, {"k.bin"}},
    {"PayloadIsAFifo", [](auto &d) { run_in(d, "mkfifo p.lzma"); }, {{"PAYLOAD", "@/p.lzma"}, {"OUT", "@/o.elf"}}, 2,
     {"payload @/p.lzma is a FIFO, not a regular file"}, {"p.lzma"}},
    {"KernelIsDevZero", [](auto &) {}, {{"KERNEL", "/dev/zero"}, {"OUT", "@/o.elf"}}, 2,
     {"kernel /dev/zero is a character device, not a regular file"}, {}},
    {"KernelOf2GiB", [](auto &d) { run_in(d, "truncate -s 2G k.bin"); }, {{"KERNEL", "@/k.bin"}, {"OUT", "@/o.elf"}},
     2, {"kernel @/k.bin is 2147483648 bytes", "24772608 bytes of room"}, {"k.bin"}},
    // Paths: spaces, quotes and $ pass whole; a name that starts with '-' is
    // a file. Through make a relative name is the source tree's, so there
    // the file is missing: the message must say so, not a usage error.
    {"PathsWithBlanksQuotesAndDollars",
     [](auto &d) { kernel_file(d), run_in(d, "mkdir \"o u't\\$x\" && mv k.bin \"k 'q\\$d\\$(e).bin\""); },
     {{"KERNEL", "@/k 'q$d$(e).bin"}, {"OUT", "@/o u't$x/o.elf"}}, 0, {"wrote @/o u't$x/o.elf"},
     {"k 'q$d$(e).bin", "o u't$x"}},
    {"RelativePayloadStartingWithADash", [](auto &d) { payload_file(d, "-p.lzma"); },
     {{"PAYLOAD", "-p.lzma"}, {"OUT", "-o.elf"}}, 0, {"wrote -o.elf", "from -p.lzma"},
     {"-o.elf", "-o.link.elf", "-o.map", "-p.lzma"}, false},
    // A build directory with blanks in its name: its link set lists them.
    {"LinkSetOfPathsWithBlanks", kernel_and_blank_link_set,
     {{"KERNEL", "@/k.bin"}, {"OUT", "@/o.elf"}, {"LINK_SET", "@/set.txt"}}, 0, {"wrote @/o.elf"},
     {"k.bin", "libs here", "o.elf", "o.link.elf", "o.map", "set.txt"}, false},
    {"LinkSetIsAFifo", [](auto &d) { kernel_file(d), run_in(d, "mkfifo set.txt"); },
     {{"KERNEL", "@/k.bin"}, {"OUT", "@/o.elf"}, {"LINK_SET", "@/set.txt"}}, 2,
     {"refused: @/set.txt: is a FIFO, not a regular file"}, {"k.bin", "set.txt"}, false},
    {"MissingRelativePayloadStartingWithADash", [](auto &) {}, {{"PAYLOAD", "-missing.lzma"}, {"OUT", "@/o.elf"}}, 1,
     {"payload -missing.lzma: cannot open (No such file or directory)"}, {}},
    // Failures: a missing input, a place where nothing can be made.
    {"MissingKernel", [](auto &) {}, {{"KERNEL", "@/missing.bin"}, {"OUT", "@/new/o.elf"}}, 1,
     {"kernel @/missing.bin: cannot open (No such file or directory)"}, {}},
    {"OutBelowAFile", kernel_file, {{"KERNEL", "@/k.bin"}, {"OUT", "@/k.bin/o.elf"}}, 1,
     {"@/k.bin: cannot make the directory for OUT"}, {"k.bin"}},
    // Cross tools that are not there, or one that crashes: a failure, 1.
    {"CrossToolsMissing", kernel_file, {{"KERNEL", "@/k.bin"}, {"OUT", "@/o.elf"}, {"CROSS_COMPILE", "@/none-"}}, 1,
     {"build-image: @/none-objcopy: not found (CROSS_COMPILE=@/none-)"}, {"k.bin"}},
    {"CrossLinkerCrashes",
     [](auto &d) {
         kernel_file(d);
         run_in(d, "mkdir bin && for t in objcopy nm; do ln -s \"$(command -v mips-linux-gnu-$t)\" bin/x-$t; done");
         std::ofstream(d + "/bin/x-ld") << "#!/bin/sh\nkill -SEGV $$\n";
         run_in(d, "chmod +x bin/x-ld");
     },
     {{"KERNEL", "@/k.bin"}, {"OUT", "@/o.elf"}, {"CROSS_COMPILE", "@/bin/x-"}}, 1,
     {"build-image: @/bin/x-ld: a step of the build failed (status 139)"}, {"bin", "k.bin"}},
    {"OutWhereNothingCanBeWritten", kernel_file, {{"KERNEL", "@/k.bin"}, {"OUT", "/proc/o.elf"}}, 1,
     {"/proc: cannot make the temporary directory for OUT there"}, {"k.bin"}},
    // Each refusal names its own cause.
    {"DictionaryOfZero", kernel_file, {{"KERNEL", "@/k.bin"}, {"OUT", "@/o.elf"}, {"DICT", "0"}}, 2,
     {"dict 0: a dictionary of 0 bytes is outside what liblzma encodes (4096 to 1610612736 bytes)"}, {"k.bin"}},
    {"DictionaryOfAllOnes", kernel_file, {{"KERNEL", "@/k.bin"}, {"OUT", "@/o.elf"}, {"DICT", "0xFFFFFFFF"}}, 2,
     {"a dictionary of 4294967295 bytes is outside what liblzma encodes"}, {"k.bin"}},
    // A leading 0 is no octal prefix: 04095 is the decimal 4095.
    {"DictionaryWithALeadingZero", kernel_file, {{"KERNEL", "@/k.bin"}, {"OUT", "@/o.elf"}, {"DICT", "04095"}}, 2,
     {"dict 04095: a dictionary of 4095 bytes is outside what liblzma encodes"}, {"k.bin"}},
    {"SmallestDictionary", kernel_file, {{"KERNEL", "@/k.bin"}, {"OUT", "@/o.elf"}, {"DICT", "4096"}}, 0,
     {"wrote @/o.elf"}, BUILT},
    // No silent choices.
    {"KernelAndPayload", [](auto &d) { payload_file(d, "p.lzma"), kernel_file(d); },
     {{"KERNEL", "@/k.bin"}, {"PAYLOAD", "@/p.lzma"}, {"OUT", "@/o.elf"}}, 2,
     {"give either --kernel or --payload, not both"}, {"k.bin", "p.lzma"}},
    // KERNEL= or PAYLOAD= is an empty name, not the sample kernel.
    {"EmptyKernelName", kernel_file, {{"KERNEL", ""}, {"OUT", "@/o.elf"}}, 2, {"refused: the kernel is an empty name"},
     {"k.bin"}},
    {"EmptyPayloadName", kernel_file, {{"PAYLOAD", ""}, {"OUT", "@/o.elf"}}, 2,
     {"refused: the payload is an empty name"}, {"k.bin"}},
    // make keeps the last of a variable given twice; the script takes neither.
    {"OptionGivenTwice", kernel_file, {{"KERNEL", "@/k.bin"}, {"OUT", "@/o.elf"}, {"OUT", "@/k.bin"}}, 2,
     {"refused: --out given twice"}, {"k.bin"}, false},
    {"EmptyOut", kernel_file, {{"KERNEL", "@/k.bin"}, {"OUT", ""}}, 2, {"refused: OUT is an empty name"}, {"k.bin"}},
    {"OutIsADirectory", [](auto &d) { kernel_file(d), run_in(d, "mkdir images"); },
     {{"KERNEL", "@/k.bin"}, {"OUT", "@/images"}}, 2, {"refused: @/images: OUT is a directory"}, {"images", "k.bin"}},
    {"OutEndingInASlash", kernel_file, {{"KERNEL", "@/k.bin"}, {"OUT", "@/images/"}}, 2, {"OUT names a directory"},
     {"k.bin"}},
    // A rename would replace a FIFO or a device (/dev/null, for root).
    {"OutIsAFifo", [](auto &d) { kernel_file(d), run_in(d, "mkfifo o.elf"); }, {{"KERNEL", "@/k.bin"}, {"OUT", "@/o.elf"}},
     2, {"refused: @/o.elf: OUT is a FIFO, not a regular file"}, {"k.bin", "o.elf"}},
    {"LinkBesideOutIsALinkToDevNull", [](auto &d) { kernel_file(d), run_in(d, "ln -s /dev/null o.link.elf"); },
     {{"KERNEL", "@/k.bin"}, {"OUT", "@/o.elf"}}, 2,
     {"@/o.link.elf: the link beside OUT is a character device, not a regular file"}, {"k.bin", "o.link.elf"}},
    {"MapBesideOutIsADirectory", [](auto &d) { kernel_file(d), run_in(d, "mkdir o.map"); },
     {{"KERNEL", "@/k.bin"}, {"OUT", "@/o.elf"}}, 2, {"@/o.map: the map beside OUT is a directory"},
     {"k.bin", "o.map"}},
    // A refusal leaves no folder it made for OUT.
    {"RefusalRemovesTheFoldersMadeForOut", [](auto &d) { write_bytes(d + "/k.bin", {}); },
     {{"KERNEL", "@/k.bin"}, {"OUT", "@/new/deeper/o.elf"}}, 2, {"kernel @/k.bin is empty (0 bytes)"}, {"k.bin"}},
};

class ImageBuildBadInput : public testing::TestWithParam<std::tuple<BadInput, Via>> {};

TEST_P(ImageBuildBadInput, ExitsAsDocumentedAndKeepsTheUsersFiles) {
    const auto &[row, via] = GetParam();
    TempDir dir;
    row.prepare(dir.path);
    if (HasFatalFailure()) return;
    const std::map<std::string, std::string> before = snapshot(dir.path);

    const CommandResult result = run_command(command_for(via, row.settings, dir.path));
    const int expected = via == Via::Make && row.script_status != 0 ? 2 : row.script_status;
    EXPECT_EQ(result.status, expected) << result.output;
    for (const std::string &word : row.words)
        EXPECT_NE(result.output.find(expand(word, dir.path)), std::string::npos)
            << "missing \"" << expand(word, dir.path) << "\" in:\n" << result.output;
    // One line from the build; make adds its own, with the script's status.
    const auto lines = std::count(result.output.begin(), result.output.end(), '\n');
    if (via == Via::Script) {
        EXPECT_EQ(lines, 1) << result.output;
    }
    if (via == Via::Make && expected != 0) {
        EXPECT_EQ(lines, 2) << result.output;
        EXPECT_NE(result.output.find("] Error " + std::to_string(row.script_status)), std::string::npos)
            << result.output;
    }

    std::vector<std::string> after = list_dir(dir.path), wanted = row.after;
    std::sort(after.begin(), after.end());
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(after, wanted);
    const std::map<std::string, std::string> now = snapshot(dir.path);
    for (const auto &[name, content] : before) {
        ASSERT_TRUE(now.count(name)) << name << " is gone";
        EXPECT_TRUE(now.at(name) == content) << name << " changed";
    }
}

std::vector<BadInput> through_make() {
    std::vector<BadInput> rows;
    std::copy_if(BAD_INPUTS.begin(), BAD_INPUTS.end(), std::back_inserter(rows), [](auto &row) { return row.make_too; });
    return rows;
}

std::string case_name(const testing::TestParamInfo<std::tuple<BadInput, Via>> &info) {
    return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) == Via::Script ? "_Script" : "_Make");
}

INSTANTIATE_TEST_SUITE_P(Script, ImageBuildBadInput,
                         testing::Combine(testing::ValuesIn(BAD_INPUTS), testing::Values(Via::Script)), case_name);
INSTANTIATE_TEST_SUITE_P(Make, ImageBuildBadInput,
                         testing::Combine(testing::ValuesIn(through_make()), testing::Values(Via::Make)),
                         case_name);

// ---- a switch that fails part way ------------------------------------------

// The build with an mv that fails to rename onto one file of the set: the
// files already switched go back, and the old set (or none) is left whole.
struct FailedRename {
    const char *name;
    const char *target;  // the file whose rename fails
    bool old_set;        // an earlier build's set is in place
};

class ImageBuildFailedSwitch : public testing::TestWithParam<FailedRename> {};

TEST_P(ImageBuildFailedSwitch, LeavesTheOldSetWhole) {
    TempDir dir;
    const std::string out = dir.path + "/o.elf";
    const std::vector<std::string> set = {out, dir.path + "/o.map", dir.path + "/o.link.elf"};
    std::vector<std::vector<uint8_t>> old_set;
    if (GetParam().old_set) {
        ASSERT_EQ(run_build({"--kernel", SAMPLE_KERNEL, "--out", out, "--lc", "0"}).status, 0);
        for (const std::string &file : set) old_set.push_back(read_bytes(file));
    }
    const std::string real_mv = access("/usr/bin/mv", X_OK) == 0 ? "/usr/bin/mv" : "/bin/mv";
    run_in(dir.path, "mkdir shim");
    std::ofstream(dir.path + "/shim/mv") << "#!/bin/sh\n"
                                         << "for last; do :; done\n"
                                         << "case $last in */" << GetParam().target
                                         << ") echo \"mv: $last: refused for the test\" >&2; exit 1 ;; esac\n"
                                         << "exec " << real_mv << " \"$@\"\n";
    run_in(dir.path, "chmod +x shim/mv");

    const CommandResult result =
        run_command("PATH=" + shell_word(dir.path + "/shim") + ":\"$PATH\" " + shell_word(SCRIPT) + " --build " +
                    shell_word(BUILD) + " --kernel " + shell_word(SAMPLE_KERNEL) + " --out " + shell_word(out));
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_NE(result.output.find("cannot rename the new image set into place"), std::string::npos) << result.output;
    std::vector<std::string> names = list_dir(dir.path);
    std::sort(names.begin(), names.end());
    const std::vector<std::string> wanted =
        GetParam().old_set ? std::vector<std::string>{"o.elf", "o.link.elf", "o.map", "shim"}
                           : std::vector<std::string>{"shim"};
    EXPECT_EQ(names, wanted);
    for (size_t i = 0; i < old_set.size(); ++i) EXPECT_TRUE(read_bytes(set[i]) == old_set[i]) << set[i];
}

INSTANTIATE_TEST_SUITE_P(Renames, ImageBuildFailedSwitch,
                         testing::Values(FailedRename{"LinkOverAnOldSet", "o.link.elf", true},
                                         FailedRename{"ImageOverAnOldSet", "o.elf", true},
                                         FailedRename{"ImageWithNoOldSet", "o.elf", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- interruption ----------------------------------------------------------

// A kernel that takes liblzma some seconds to compress: 20 MB of noise (its
// image needs a board of 64 MiB).
void write_large_kernel(const std::string &path) {
    std::vector<uint8_t> bytes(20'000'000);
    uint64_t x = 0x9E3779B97F4A7C15u;
    for (uint8_t &b : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<uint8_t>(x >> 24);
    }
    write_bytes(path, bytes);
}

struct Interruption {
    const char *name;
    Via via;
    int signal;
    bool leaves_work;      // only SIGKILL of the script may leave its temporary folder
    bool to_group = false;  // to the whole process group, as a terminal's Ctrl-C or hang-up
};

// Starts argv in its own process group, with default signal dispositions and
// its output into log.
pid_t spawn(const std::vector<std::string> &argv, const std::string &log) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    std::vector<char *> args;
    for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &files, &attr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    return pid;
}

// The processes of a group that are still running (zombies are done: this
// machine's init may be slow to reap the orphans).
std::vector<std::string> live_members(pid_t group) {
    std::vector<std::string> live;
    for (const std::string &name : list_dir("/proc")) {
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in("/proc/" + name + "/stat");
        std::string stat;
        std::getline(in, stat);
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int parent = 0, pgrp = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &parent, &pgrp) == 3 && pgrp == group &&
            state != 'Z')
            live.push_back(stat.substr(0, close + 1));
    }
    return live;
}

bool has_work_dir(const std::string &dir) {
    for (const std::string &name : list_dir(dir))
        if (name.rfind(".build-image.", 0) == 0) return true;
    return false;
}

template <typename Condition>
bool wait_for(Condition condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class ImageBuildInterrupted : public testing::TestWithParam<Interruption> {
protected:
    static void SetUpTestSuite() {
        kernel_dir = new TempDir;
        write_large_kernel(large_kernel());
    }
    static void TearDownTestSuite() {
        delete kernel_dir;
        kernel_dir = nullptr;
    }
    static std::string large_kernel() { return kernel_dir->path + "/large.bin"; }
    static TempDir *kernel_dir;
};

TempDir *ImageBuildInterrupted::kernel_dir = nullptr;

TEST_P(ImageBuildInterrupted, LeavesNoTemporaryFolderNoProcessAndAWholeSet) {
    const Interruption &c = GetParam();
    TempDir dir;
    const std::string out = dir.path + "/o.elf";
    const std::vector<std::string> set = {out, dir.path + "/o.map", dir.path + "/o.link.elf"};
    ASSERT_EQ(run_build({"--kernel", SAMPLE_KERNEL, "--out", out}).status, 0);
    std::vector<std::vector<uint8_t>> old_set;
    for (const std::string &file : set) old_set.push_back(read_bytes(file));

    const std::string log = dir.path + "/log";
    const pid_t pid =
        c.via == Via::Script
            ? spawn({SCRIPT, "--build", BUILD, "--kernel", large_kernel(), "--out", out, "--ram-mib", "64"}, log)
            : spawn({"env", "-u", "MAKEFLAGS", "-u", "MFLAGS", "-u", "MAKELEVEL", "make", "-C", SOURCE, "-o",
                     "build", "image", "BUILD=" + BUILD, "KERNEL=" + large_kernel(),
                     "OUT=" + out, "RAM_MIB=64"},
                    log);
    ASSERT_GT(pid, 0);
    const bool started = wait_for([&] { return has_work_dir(dir.path); }, std::chrono::seconds(30));
    // Into the compression, and past the make watcher's first look.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(c.to_group ? -pid : pid, c.signal);
    int status = 0;
    const bool ended = wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(20));
    if (!ended) {
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(started);
    ASSERT_TRUE(ended) << "still running 20 s after the signal";

    EXPECT_TRUE(wait_for([&] { return live_members(pid).empty(); }, std::chrono::seconds(5)))
        << "left running: " << testing::PrintToString(live_members(pid));
    EXPECT_EQ(has_work_dir(dir.path), c.leaves_work);
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0)) << status;

    // The old set or the new one, whole.
    size_t old_files = 0;
    for (size_t i = 0; i < set.size(); ++i) old_files += read_bytes(set[i]) == old_set[i];
    EXPECT_TRUE(old_files == 0 || old_files == set.size()) << old_files << " of the old files beside new ones";
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("wrote"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Signals, ImageBuildInterrupted,
                         testing::Values(Interruption{"ScriptInt", Via::Script, SIGINT, false},
                                         Interruption{"ScriptTerm", Via::Script, SIGTERM, false},
                                         Interruption{"ScriptHup", Via::Script, SIGHUP, false},
                                         Interruption{"ScriptQuit", Via::Script, SIGQUIT, false},
                                         Interruption{"ScriptKill", Via::Script, SIGKILL, true},
                                         Interruption{"MakeInt", Via::Make, SIGINT, false},
                                         Interruption{"MakeTerm", Via::Make, SIGTERM, false},
                                         Interruption{"MakeHup", Via::Make, SIGHUP, false},
                                         Interruption{"MakeQuit", Via::Make, SIGQUIT, false},
                                         Interruption{"ScriptCtrlC", Via::Script, SIGINT, false, true},
                                         Interruption{"MakeCtrlC", Via::Make, SIGINT, false, true},
                                         Interruption{"MakeHangUp", Via::Make, SIGHUP, false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- two builds into one directory ------------------------------------------

// A build waits at its switch while another holds the directory's lock, and
// switches once it is free.
TEST(ImageBuildSwitch, TakesTurnsWithAnotherBuildIntoTheSameDirectory) {
    TempDir dir;
    const std::string out = dir.path + "/o.elf";
    const int lock = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    const pid_t pid = spawn({SCRIPT, "--build", BUILD, "--kernel", SAMPLE_KERNEL, "--out", out}, dir.path + "/log");
    ASSERT_GT(pid, 0);
    // Its image file made in the temporary folder: the next step is the switch.
    const bool at_switch = wait_for(
        [&] {
            for (const std::string &name : list_dir(dir.path))
                if (name.rfind(".build-image.", 0) == 0 && access((dir.path + "/" + name + "/image.elf").c_str(), F_OK) == 0)
                    return true;
            return false;
        },
        std::chrono::seconds(30));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int status = 0;
    bool reaped = false;
    const auto done = [&] { return reaped || (reaped = waitpid(pid, &status, WNOHANG) == pid); };
    const bool waiting = !done() && access(out.c_str(), F_OK) != 0;
    close(lock);
    const bool ended = wait_for(done, std::chrono::seconds(30));
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(at_switch);
    EXPECT_TRUE(waiting) << "switched while the directory was locked";
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<std::string> names = list_dir(dir.path);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"log", "o.elf", "o.link.elf", "o.map"}));
}

}  // namespace
