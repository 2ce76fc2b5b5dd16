#include "text_to_midi/generator.h"
