// Placeholder until the audio library lands.
