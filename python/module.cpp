// The Python module combtrie.

#include "bindings.h"

// The body runs when Python imports combtrie; an exception thrown in it surfaces as ImportError.
PYBIND11_MODULE(combtrie, module) {
    module.doc() =
        "Double-array trie images of combtrie's tools, read and built from Python.\n"
        "\n"
        "Image(path, seq=False) reads an image written by strtrie or seqtrie (or by\n"
        "build_text / build_seq); build_text(pairs, path) and build_seq(pairs, path)\n"
        "write the image those tools write for the same entries. Classifier(path)\n"
        "classifies with a model compiled by combclass compile;\n"
        "compile_sklearn(estimator, path) compiles a fitted scikit-learn SVM (SVC,\n"
        "NuSVC, SVR, NuSVR, OneClassSVM, or a Pipeline ending in one) and returns\n"
        "an object that answers as the estimator does; load(path) opens it again.";
    bind_image(module);
    bind_builders(module);
    bind_classifier(module);
    // Must not import combtrie_sklearn, which itself imports combtrie while this initialisation is
    // still going on; forward does so at the first call.
    bind_sklearn(module);
}
