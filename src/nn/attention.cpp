/*
 * Translates a mask kind and window into the options of the tensor core's attention, which does
 * the computing.
 */
#include "nn/attention.h"

namespace velkor::nn {

Result<Tensor> grouped_query_attention(const Tensor& q, const Tensor& k, const Tensor& v, const AttentionMask& mask,
                                       int64_t q_offset, float scale) {
  tensor::AttentionOptions o;
  o.scale = scale;
  o.q_offset = q_offset;
  o.causal = mask.kind == MaskKind::Causal || mask.kind == MaskKind::SlidingWindow;
  if (mask.kind == MaskKind::Band) {
    if (mask.window < 0) return fail("band attention needs a window of at least 0, got {}", mask.window);
    // The band's distance excludes the query itself: window 2 becomes o.window 3 with lookahead 2,
    // so query 5 sees keys 3 to 7.
    o.window = mask.window + 1;
    o.lookahead = mask.window;
  }
  if (mask.kind == MaskKind::SlidingWindow) {
    if (mask.window < 1) return fail("sliding-window attention needs a window of at least 1, got {}", mask.window);
    o.window = mask.window;
  }
  return tensor::attention(q, k, v, o);
}

}  // namespace velkor::nn
