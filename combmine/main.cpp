// combmine sigma minsup maxpat File Index: expands the model in File into
// weighted item combinations and writes them to Index.

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>

#include "descriptor_buffer.h"
#include "miner.h"
#include "replace_file.h"
#include "same_file.h"

namespace {

void report(const std::string& message) { std::cerr << message << '\n' << std::flush; }

// A signed decimal as atoi reads it, held as unsigned: -1 becomes 4294967295.
uint32_t to_unsigned_setting(const char* text) {
    return static_cast<uint32_t>(static_cast<int>(std::strtol(text, nullptr, 10)));
}

// Removes the unfinished output whenever the run ends before the commit.
struct ReplacementGuard {
    FileReplacement replacement;
    ~ReplacementGuard() { abandon_replacement(replacement); }
};

struct DescriptorGuard {
    int fd = -1;
    ~DescriptorGuard() {
        if (fd >= 0) ::close(fd);
    }
    // Closes the descriptor; false when closing reports a failed write.
    bool close() {
        int status = ::close(fd);
        fd = -1;
        return status == 0;
    }
};

int run_combmine(int argc, char** argv) {
    if (argc < 6) {
        report(std::string("Usage: ") + (argc > 0 ? argv[0] : "") + " sigma minsup maxpat File Index");
        return 0;
    }
    double sigma = std::strtod(argv[1], nullptr);
    uint32_t minsup = to_unsigned_setting(argv[2]);
    uint32_t maxpat = to_unsigned_setting(argv[3]);
    std::string file = argv[4];
    std::string index = argv[5];
    if (maxpat < 1 || maxpat > 3) {
        report("FATAL: maxpat should be between 1 .. 3");
        return 1;
    }

    std::unique_ptr<std::ifstream> file_stream;
    std::istream* in = &std::cin;
    if (file != "-") {
        file_stream = std::make_unique<std::ifstream>(file);
        if (!*file_stream) {
            report("FATAL: Cannot open: " + file);
            return -1;
        }
        in = file_stream.get();
    }
    // Writing Index would erase the model it is made from.
    bool index_is_model = file == "-" ? is_same_regular_file(STDIN_FILENO, index.c_str())
                                      : name_same_regular_file(file.c_str(), index.c_str());
    if (index_is_model) {
        report("FATAL: Cannot open: " + index);
        return -1;
    }

    ReplacementGuard guard;
    if (begin_replacement(index.c_str(), guard.replacement) != 0) {
        report("FATAL: Cannot open: " + index);
        return -1;
    }
    // Each line goes to the file in one write as the miner writes it.
    DescriptorGuard index_file;
    index_file.fd = ::open(guard.replacement.write_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (index_file.fd < 0) {
        report("FATAL: Cannot open: " + index);
        return -1;
    }
    DescriptorBuffer index_buffer(index_file.fd);
    std::ostream out(&index_buffer);

    // A read error (a directory, a closed standard input) must not pass for
    // the end of the model, nor memory running out inside a line read.
    in->exceptions(std::ios::badbit);
    try {
        Miner miner(sigma, minsup, maxpat);
        miner.run(*in, out);
    } catch (const std::ios_base::failure&) {
        report("FATAL: Cannot read: " + file);
        return -1;
    }
    file_stream.reset();
    bool written = !out.fail();
    if (!index_file.close()) written = false;
    if (!written || commit_replacement(guard.replacement) != 0) {
        report("FATAL: Cannot write: " + index);
        return -1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    try {
        return run_combmine(argc, argv);
    } catch (const std::bad_alloc&) {
        report("FATAL: out of memory");
        return -1;
    }
}
