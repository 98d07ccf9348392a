#pragma once
// Which compiled road serves a model: the only place that knows what each
// road can answer exactly. The command line and the Python module ask here.
//
//   expansion (three-operand compile, import): C-SVC or nu-SVC, a linear
//       kernel or (g x.s + r)^d with d from 1 to 3 and g == r > 0, 0/1
//       feature values;
//   split (two-operand compile): the same models, without probability
//       information (its file keeps none);
//   index (two-operand compile): every other model but a precomputed
//       kernel's, whose kernel values are not in the model.

#include "svm_model.h"

enum class Road { split, index };

// none when the expansion serves the model; else why not, with the line.
ModelStatus expansion_refusal(const SvmModel& model);

struct RoadChoice {
    ModelStatus refusal;  // error none when a road serves the model
    Road road = Road::index;
};

// The road of the two-operand compile; `index` asks for the index model
// whatever the model (it serves every one, and takes real values in the
// examples, which the split model does not).
RoadChoice choose_road(const SvmModel& model, bool index = false);
