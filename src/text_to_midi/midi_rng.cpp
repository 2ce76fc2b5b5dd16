#include "text_to_midi/midi_rng.h"
