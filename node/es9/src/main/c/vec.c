/*
 * The engine's native vector library, as the test node has it: no native vector functions.
 * The engine's distribution ships a library of SIMD distance functions beside the zstd library;
 * Maven Central serves neither. The engine loads both or neither, so without this one it has no
 * zstd either, and an index with the best_compression codec (the default of index.mode logsdb)
 * fails at its first refresh. A capability level of 0 is what the real library answers on a
 * machine it has no functions for: the engine then computes vector distances in Java.
 */
int vec_caps(void) { return 0; }
