#include "fold_perm.h"

#include <gtest/gtest.h>

using namespace vx;
using namespace vx::matmul::fold;

TEST(FoldPerm, TailUndoesFront) {
  struct Row {
    Perm front, tail;
    bool ok;
  } rows[] = {
      {{1, 0}, {1, 0}, true},
      {{1, 0, 3, 2}, {1, 0, 3, 2}, true},
      {{1, 0, 3, 2}, {0, 1, 3, 2}, false},       // the leading parts are not inverse
      {{0, 2, 1, 3}, {0, 2, 1, 3}, false},       // the last two axes stay
      {{1, 2, 0, 4, 3}, {2, 0, 1, 4, 3}, true},
      {{1, 2, 0, 4, 3}, {1, 2, 0, 4, 3}, false},
      {{0, 2, 1}, {0, 2, 1}, true},
      {{0, 2, 1}, {0, 2, 1, 3}, false},          // ranks differ
      {{1, 1, 3, 2}, {0, 1, 3, 2}, false},       // no permutation
      {{0}, {0}, false},
      {{}, {}, false},
  };
  for (const auto& r : rows) EXPECT_EQ(tail_undoes_front(r.front, r.tail), r.ok);
}
