/*
 * Compiles a model into a replacement file and commits that file to the target path only after the
 * compiler has succeeded and the stream has closed without error, so a refused or failed compile
 * never reaches the commit.
 */
#include "model_file.h"

#include <cerrno>
#include <cstdio>

#include "index_compiler.h"
#include "replace_file.h"

namespace {

ModelFileStatus write_failed() {
    ModelFileStatus status;
    status.compile.error = CompileError::cannot_write;
    // EIO stands in when errno is 0, so every write failure carries a nonzero error_number, which
    // compile_model_text tests to raise OSError.
    status.error_number = errno != 0 ? errno : EIO;
    return status;
}

}  // namespace

ModelFileStatus write_model_file(const SvmModel& model, const SplitOptions& options, const std::string& path,
                                 bool index) {
    FileReplacement replacement;
    struct Abandon {
        FileReplacement& replacement;
        ~Abandon() { abandon_replacement(replacement); }
    } abandon{replacement};
    if (begin_replacement(path.c_str(), replacement) != 0) return write_failed();
    std::FILE* out = std::fopen(replacement.write_path.c_str(), "w+b");
    if (out == nullptr) return write_failed();
    ModelFileStatus status;
    status.road = index ? Road::index : choose_road(model).road;
    if (status.road == Road::split) {
        SplitSummary summary;
        status.compile = compile_split_model(model, options, out, summary);
    } else {
        IndexSummary summary;
        status.compile = compile_index_model(model, out, summary, options.annotation);
    }
    if (status.compile.error == CompileError::cannot_write) {
        std::fclose(out);
        return write_failed();
    }
    if (!status.written()) {
        std::fclose(out);
        return status;
    }
    // fclose writes out what is still buffered, so its failure must keep the commit from running,
    // as the short-circuit does.
    if (std::fclose(out) != 0 || commit_replacement(replacement) != 0) return write_failed();
    return status;
}
