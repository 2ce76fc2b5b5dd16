// Every tensor operation, for callers that want them all.
#pragma once

#include "tensor/conv.h"
#include "tensor/device.h"
#include "tensor/elementwise.h"
#include "tensor/linear.h"
#include "tensor/nn.h"
#include "tensor/random.h"
#include "tensor/reduce.h"
#include "tensor/shape_ops.h"
#include "tensor/tensor.h"
