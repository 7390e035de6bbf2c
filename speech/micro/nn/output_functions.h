// The functions that turn a hotword network's int32 outputs into uint16 scores (Q15,
// 32768 = 1.0). All are plain functions over caller-owned arrays; none allocates, so
// they can run on every processing step. Any thread.
#ifndef SPEECH_MICRO_NN_OUTPUT_FUNCTIONS_H_
#define SPEECH_MICRO_NN_OUTPUT_FUNCTIONS_H_

#include <cstdint>

namespace speech {
namespace micro {

// The values of `NeuralNetConfig.output_function`.
enum MicroOutputFunction : int32_t {
  kOutputFloatSoftmax = 0,
  kOutputFixedPointSoftmax = 1,
  kOutputInt8 = 2,
  kOutputFixedPointLogistic = 3,
  kOutputCopy = 4,
};

// True for the five functions above. A network with any other value is refused when
// it is built, so the run never meets one.
bool IsValidOutputFunction(int32_t output_function);

// True when the function divides by the last layer's output scale (a scale of 0 is
// then refused when the network is built).
bool OutputFunctionDivides(int32_t output_function);

// Softmax of x / |scale| in float; the probabilities are left in |scratch| (|n|
// entries) and each score is min(p × |limit|, |limit| − 1).
void FloatSoftmax(const int32_t* x, int32_t n, int32_t scale, int32_t limit, float* scratch,
                  uint16_t* scores);

// Integer softmax: a piecewise approximation of 2^25 × exp(−d / 65536) over the
// distance d of each input below the largest, scaled by 65536 / |scale|. |scale| must
// not be 0.
void FixedPointSoftmax(const int32_t* x, int32_t n, int32_t scale, int32_t limit,
                       uint16_t* scores);

// Integer logistic of x / |scale|, piecewise in Q25, scores capped at 32767. |scale|
// must not be 0.
void FixedPointLogistic(const int32_t* x, int32_t n, int32_t scale, int32_t limit,
                        uint16_t* scores);

// clamp(x / |scale|, −128, 127), stored sign-extended (−128 becomes 0xFF80).
void Int8Output(const int32_t* x, int32_t n, int32_t scale, uint16_t* scores);

// The low 16 bits of each value.
void CopyOutput(const int32_t* x, int32_t n, uint16_t* scores);

// Runs |output_function| with limit 32768; an unknown function writes
// "Unknown network output function %d\n" to stderr and leaves |scores| as they were.
void ApplyOutputFunction(int32_t output_function, const int32_t* x, int32_t n, int32_t scale,
                         float* scratch, uint16_t* scores);

// The two piecewise curves in Q25 (2^25 = 1.0), exposed for their tests.
// |e| is the distance below the maximum, scaled by 65536.
int32_t FixedPointExpQ25(uint64_t e);
// |d| is |x| scaled by 65536; |negative| tells the sign of x.
int32_t FixedPointLogisticQ25(uint64_t d, bool negative);

}  // namespace micro
}  // namespace speech

#endif  // SPEECH_MICRO_NN_OUTPUT_FUNCTIONS_H_
