/*
 * Scales a pair of counts to a percentage and a row of stars, and prints only when the percentage
 * differs from the one kept in the caller's bar, so opening calls still at 0% draw nothing.
 */
#include "progress_bar.h"

#include <algorithm>

namespace combtrie {

namespace {

constexpr int kBarWidth = 43;
constexpr char kStars[] = "*******************************************";
static_assert(sizeof kStars - 1 == kBarWidth, "one star per cell of the bar");

}  // namespace

int progress_bar(ProgressBar& bar, uint32_t current, uint32_t total) {
    if (total == 0) return 1;
    // Products in 64 bits: current * 100 overflows 32 bits for large builds.
    int percent = static_cast<int>(uint64_t{current} * 100 / total);
    // For 50 of 200 this gives 10 stars and 33 blanks; the cap keeps the blank width from going
    // negative when current exceeds total.
    int filled = static_cast<int>(std::min<uint64_t>(uint64_t{current} * kBarWidth / total, kBarWidth));
    if (percent != bar.last_percent) {
        std::fprintf(bar.stream, "%s: %3d%% |%.*s%*s| ", bar.label, percent, filled, kStars,
                     kBarWidth - filled, "");
        std::fputc(percent == 100 ? '\n' : '\r', bar.stream);
        std::fflush(bar.stream);
    }
    bar.last_percent = percent;
    return 1;
}

}  // namespace combtrie
