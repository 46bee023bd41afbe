/* Sorting 4096 words: an iterative quicksort with insertion sort for short runs, then a merge of
   two sorted halves into a second array. */
#include "workload.h"

/* Each round fills the array with new values, sorts its halves separately, merges them and hashes
   every seventh merged word. The generator runs on between rounds, so each round sorts different
   data. */
static s32 values[4096];
static s32 merged[4096];

static void insertion(s32* a, int lo, int hi) {
  for (int i = lo + 1; i <= hi; ++i) {
    const s32 v = a[i];
    int j = i - 1;
    while (j >= lo && a[j] > v) {
      a[j + 1] = a[j];
      --j;
    }
    a[j + 1] = v;
  }
}

static void quicksort(s32* a, int count) {
  int stack[128];
  int top = 0;
  stack[top++] = 0;
  stack[top++] = count - 1;
  while (top > 0) {
    /* Bounds are pushed lo then hi, so they pop in reverse. */
    const int hi = stack[--top];
    const int lo = stack[--top];
    /* Ranges of up to 16 elements, an empty one included, end here. */
    if (hi - lo < 16) {
      insertion(a, lo, hi);
      continue;
    }
    const s32 pivot = a[lo + ((hi - lo) >> 1)];
    int i = lo, j = hi;
    /* Both scans stop at values equal to the pivot, which keeps them inside the range. Afterwards
       lo..j holds nothing above the pivot and i..hi nothing below it. */
    while (i <= j) {
      while (a[i] < pivot) ++i;
      while (a[j] > pivot) --j;
      if (i <= j) {
        const s32 t = a[i];
        a[i] = a[j];
        a[j] = t;
        ++i;
        --j;
      }
    }
    if (lo < j) {
      stack[top++] = lo;
      stack[top++] = j;
    }
    if (i < hi) {
      stack[top++] = i;
      stack[top++] = hi;
    }
  }
}

u32 workload_main(u32 seed) {
  u32 rng = seed;
  u32 result = 0;
  const int n = 4096;
  for (int round = 0; round < 4; ++round) {
    /* The cast binds before the shift, so the sign is kept and negative values occur. */
    for (int i = 0; i < n; ++i) values[i] = (s32)workload_next(&rng) >> 4;
    quicksort(values, n / 2);
    quicksort(values + n / 2, n / 2);
    int i = 0, j = n / 2, k = 0;
    while (i < n / 2 && j < n) merged[k++] = values[i] <= values[j] ? values[i++] : values[j++];
    while (i < n / 2) merged[k++] = values[i++];
    while (j < n) merged[k++] = values[j++];
    for (int m = 0; m < n; m += 7) result = workload_mix(result, (u32)merged[m]);
  }
  return result;
}
