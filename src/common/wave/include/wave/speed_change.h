// Playing 16-bit PCM faster or slower without changing its pitch: the
// samples are cut into frames and, group by group, frames are dropped
// (faster) or added (slower), with a five-sample fade at every cut so the
// joins do not click. The changers work on sample arrays alone and keep no
// state between calls.
//
// Speed index 0 to 5; 2 is normal speed:
//   index  factor  group (kept, changed)
//   0      0.6667  (2, 1)  one frame added after every two
//   1      0.75    (3, 1)  one frame added after every three
//   2      1.0     (0, 0)  unchanged
//   3      1.333   (3, 1)  one frame dropped after every three
//   4      1.667   (3, 2)  two frames dropped after every three
//   5      2.0     (4, 4)  four frames dropped after every four
#pragma once

constexpr int kSpeedCount = 6;
constexpr int kNormalSpeed = 2;

extern const double kSpeedFactor[kSpeedCount];
// {kept, changed} frames per group.
extern const int kSpeedGroup[kSpeedCount][2];

// Slow-fill pattern tables: [table][(a - 1) * 4 + (b - 1)][slot] for groups
// of a kept and b added frames; each of the first a + b entries names the
// input frame of the group to copy to that output frame, or is negative for
// a frame of silence.
constexpr int kSlowFillTables = 5;
extern const int kSlowFillPattern[kSlowFillTables][16][8];

// The five fade factors, applied from the cut outwards.
extern const double kFadeRamp[5];

// The tables for an index outside 0 to 5 are those of normal speed.
double SpeedFactor(int speedIndex);

// [Audio] "BasicFrameLength" (default 128; a value below 1 is taken as 128)
// and "Slow Fill Algorithm" (default 2; outside 0 to 4 it is 2), read anew.
int ReadBasicFrameLength();
int ReadSlowFillAlgorithm();

// Bytes to read so that the slowed output fills a buffer of bufferBytes:
// the largest multiple of frame length x kept frames not above factor x
// bufferBytes. For the slow indices 0 and 1; any other index answers
// bufferBytes.
int SlowFillInputSize(unsigned bufferBytes, int speedIndex);

// Shortens the samples in place: *sampleCount in is the number of input
// samples, out the number kept.
void DropFrames(int kept, int dropped, int frameLength, int* sampleCount, short* samples);

// Writes the lengthened samples to output, which the caller has cleared
// and which holds at least outputCapacity samples; nothing is written past
// it. *sampleCount in is the number of input samples, out the number
// written. A pattern table outside 0 to 4 is table 2; a group outside 1 to 4
// kept and 1 to 4 added frames writes nothing.
void RepeatFrames(int kept, int added, int patternTable, int frameLength, int* sampleCount, const short* input,
                  short* output, int outputCapacity);
