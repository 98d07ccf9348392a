// classify COMPILED: reads one example a line from standard input, its
// feature indices (value 1) separated by blanks, and prints the predicted
// label of each, using a model compiled by `combclass compile`.

#include <combtrie/classifier.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "Usage: classify COMPILED < features\n";
        return 2;
    }
    combtrie::Classifier classifier;
    if (classifier.open(argv[1]) != combtrie::kClassifierOk) {
        std::cerr << "classify: cannot open the compiled model " << argv[1] << '\n';
        return 1;
    }
    combtrie::Classifier::Workspace workspace;  // one per thread, reused
    std::vector<double> decisions(classifier.problem_count());
    std::vector<uint32_t> features;
    std::string line;
    while (std::getline(std::cin, line)) {
        features.clear();
        std::istringstream fields(line);
        for (uint32_t index; fields >> index;) features.push_back(index);
        uint32_t best = classifier.predict(features.data(), features.size(), workspace, decisions.data());
        std::cout << classifier.labels()[best] << '\n';
    }
    return 0;
}
