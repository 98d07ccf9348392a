#include "model_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "importer.h"
#include "miner.h"
#include "replace_file.h"

namespace {

// The miner flushes every line it writes; into a scratch file that is read
// back once complete, the flushes would only cost a write call each.
class ScratchBuffer : public std::filebuf {
protected:
    int sync() override { return 0; }
};

// A scratch file beside the output, removed when it goes.
struct ScratchFile {
    std::string path;
    ~ScratchFile() {
        if (!path.empty()) ::unlink(path.c_str());
    }
    bool create(const std::string& near) {
        std::string name = near + ".combinations-XXXXXX";
        int fd = ::mkstemp(name.data());
        if (fd < 0) return false;
        ::close(fd);
        path = name;
        return true;
    }
};

struct OpenedFile {
    std::FILE* file = nullptr;
    ~OpenedFile() {
        if (file != nullptr) std::fclose(file);
    }
    bool close() {
        int closed = std::fclose(file);
        file = nullptr;
        return closed == 0;
    }
};

ModelFileStatus write_failed() {
    ModelFileStatus status;
    status.compile.error = CompileError::cannot_write;
    status.error_number = errno != 0 ? errno : EIO;
    return status;
}

// combmine's expansion of the model (sigma 0, minsup 1: every combination)
// into `combinations`.
bool expand(const SvmModel& model, const std::string& combinations) {
    char* lines = nullptr;
    size_t size = 0;
    std::FILE* memory = ::open_memstream(&lines, &size);
    if (memory == nullptr) return false;
    int written = write_combmine_model(model, memory);
    std::fclose(memory);
    std::istringstream in(std::string(lines, size));
    std::free(lines);
    if (written != 0) return false;
    ScratchBuffer buffer;
    if (buffer.open(combinations, std::ios::out | std::ios::binary | std::ios::trunc) == nullptr) return false;
    std::ostream out(&buffer);
    Miner(0.0, 1, model.degree).run(in, out);
    return out.good() && buffer.close() != nullptr;
}

}  // namespace

ModelFileStatus write_model_file(const SvmModel& model, const std::string& path, std::string_view annotation) {
    (void)annotation;
    FileReplacement replacement;
    struct Abandon {
        FileReplacement& replacement;
        ~Abandon() { abandon_replacement(replacement); }
    } abandon{replacement};
    if (begin_replacement(path.c_str(), replacement) != 0) return write_failed();
    ScratchFile combinations;
    if (!combinations.create(replacement.write_path) || !expand(model, combinations.path)) return write_failed();

    OpenedFile in, out;
    in.file = std::fopen(combinations.path.c_str(), "rb");
    out.file = std::fopen(replacement.write_path.c_str(), "w+b");
    if (in.file == nullptr || out.file == nullptr) return write_failed();
    ModelFileStatus status;
    CompileSummary summary;
    status.compile = compile_model(model, in.file, out.file, summary);
    if (status.compile.error == CompileError::cannot_write) return write_failed();
    if (!status.written()) return status;
    if (!out.close() || commit_replacement(replacement) != 0) return write_failed();
    return status;
}
