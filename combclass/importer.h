#pragma once
// The model lines that combmine expands: one per (support vector, binary
// problem) with a non-zero coefficient, "PROBLEM WEIGHT ITEM...", the weight
// being the coefficient times the kernel's scale, written with 17 significant
// digits so that it reads back as the same double, the items the vector's
// feature indices in ascending order.

#include <cstdint>
#include <cstdio>

#include "svm_model.h"

inline constexpr uint32_t kEveryProblem = UINT32_MAX;

// 0, or -1 when a write fails. Given a problem, only its lines.
int write_combmine_model(const SvmModel& model, std::FILE* out, uint32_t problem = kEveryProblem);
