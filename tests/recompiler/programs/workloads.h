/* Guest workloads shared by the MIPS fixture and the host test, which computes the expected
   results from the same source. Only 32-bit integer arithmetic with defined behaviour. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned int u32;
typedef int s32;

#define WORKLOAD_COUNT 8

/* Runs every workload; out[i] receives the result of workload i. */
void run_workloads(u32* out);

#ifdef __cplusplus
}
#endif
