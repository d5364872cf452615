// Demo data of the browser preview (mock run mode).
import type { ApiLogRow } from "./engine/types";
import type { ModelEntry } from "./library/modelList";
import type { ServerLogLine } from "./engine/serverLog";
import type { UsageLedger } from "./engine/ledger";

export function demoModels(): ModelEntry[] {
  return [
    {
      id: "qwen36",
      name: "Qwen3.6-35B-A3B NVFP4",
      type: "CHAT",
      quant: "NVFP4",
      params: "35B-A3B",
      size: 17.5,
      ctx: 262144,
      status: "running",
      tps: 78.2,
      reqs: 1284,
      p95: 142,
      uptime: "2h 14m",
      vramGb: 17.5,
    },
    { id: "gemma4", name: "Gemma-4-26B-A4B NVFP4", type: "CHAT", quant: "NVFP4", params: "26B-A4B", size: 13.1, ctx: 262144, status: "stopped", tps: 92.3 },
    { id: "deepseek4", name: "DeepSeek-V4-Flash FP8", type: "CHAT", quant: "FP8", params: "284B-A13B", size: 284, ctx: 1048576, status: "stopped", tps: 56.4 },
    { id: "minimax", name: "MiniMax-M2.7 NVFP4", type: "CHAT", quant: "NVFP4", params: "230B-A10B", size: 115, ctx: 1048576, status: "available", tps: 168 },
    { id: "glm47", name: "GLM-4.7 NVFP4", type: "CHAT", quant: "NVFP4", params: "355B-A32B", size: 178, ctx: 200000, status: "downloading", progress: 42 },
  ];
}

/** Architecture flags of the demo models, for entries whose catalog record has none. */
export const DEMO_ARCH: Record<string, { moe: boolean; linearAttn?: boolean; swa?: boolean; experts?: number }> = {
  qwen36: { moe: true, linearAttn: true, experts: 128 },
  gemma4: { moe: false, swa: true },
  deepseek4: { moe: true, experts: 256 },
  minimax: { moe: true, linearAttn: true, experts: 32 },
  glm47: { moe: true, experts: 160 },
};

export function demoUsage(): UsageLedger {
  return {
    byModel: {
      "Qwen3.6-35B-A3B-NVFP4": { in: 14_600_000, out: 3_800_000 },
      "GLM-4.7-NVFP4": { in: 3_100_000, out: 800_000 },
      "gpt-oss-120b": { in: 1_300_000, out: 500_000 },
      "DeepSeek-V4-Flash": { in: 5_900_000, out: 1_200_000 },
    },
    cursor: {
      modelId: "Qwen3.6-35B-A3B-NVFP4",
      instanceId: "preview",
      in: 3_200_000,
      out: 880_000,
      uptimeS: 8040,
    },
    appliedReceiptIds: [],
  };
}

export function demoLogs(): ApiLogRow[] {
  const row = (time: string, status: number, method: string, path: string, model: string, dur: string, detail: string): ApiLogRow => ({
    time,
    status,
    method,
    path,
    model,
    dur,
    detail,
  });
  return [
    row("14:32:08.412", 200, "POST", "/v1/chat/completions", "llama-3.1-8b", "184 ms", "312 tokens · stream"),
    row("14:32:01.087", 200, "POST", "/v1/embeddings", "nomic-embed", "12 ms", "1 input · 768 dims"),
    row("14:31:58.221", 200, "POST", "/v1/chat/completions", "phi-3.5-mini", "96 ms", "128 tokens · stream"),
    row("14:31:42.013", 200, "GET", "/v1/models", "—", "3 ms", "list · 8 entries"),
    row("14:31:18.704", 429, "POST", "/v1/chat/completions", "llama-3.1-8b", "0 ms", "rate limit · 4/4 in flight"),
    row("14:30:55.221", 200, "POST", "/v1/embeddings", "nomic-embed", "14 ms", "12 inputs · 768 dims"),
    row("14:30:11.998", 500, "POST", "/v1/chat/completions", "deepseek", "4 ms", "model not loaded"),
    row("14:29:47.302", 200, "POST", "/v1/chat/completions", "llama-3.1-8b", "212 ms", "480 tokens · stream"),
    row("14:29:33.114", 200, "GET", "/health", "—", "1 ms", "ok"),
    row("14:28:51.677", 200, "POST", "/v1/chat/completions", "phi-3.5-mini", "88 ms", "96 tokens · stream"),
  ];
}

export function demoServerLogs(): ServerLogLine[] {
  const L = (time: string, src: string, text: string, level = "INFO"): ServerLogLine => ({ time, src, level, text });
  const lines: ServerLogLine[] = [
    L("01:06:17", "", "server_args=ServerArgs(model_path='/srv/models/qwen36-qbw', port=1919, host='127.0.0.1', moe_backend='hybrid', mem_fraction=0.85)"),
    L("01:06:17", "", "Default sampling config: temperature=0.7, top_p=0.95, top_k=20"),
    L("01:06:18", "core|rank=0", "Attention backend: flashinfer"),
    L("01:06:18", "Gloo", "Rank 0 is connected to 0 peer ranks. Expected number of connected peer ranks is : 0"),
    L("01:06:19", "initializer", "Init torch distributed ends. mem usage=0.00 GB"),
    L("01:06:19", "core|rank=0", "Load weight begin. avail mem=23.41 GB"),
    L("01:06:21", "core|rank=0", "Loading QBW checkpoint shards: 0% Completed | 0/4"),
    L("01:06:24", "core|rank=0", "Loading QBW checkpoint shards: 50% Completed | 2/4"),
    L("01:06:27", "core|rank=0", "Loading QBW checkpoint shards: 100% Completed | 4/4"),
    L("01:06:27", "core|rank=0", "Expert banks: fast path enabled (pinned host memory, 128 experts/layer)"),
    L("01:06:28", "core|rank=0", "CPU MoE executor ready: 16 threads, AVX-512"),
    L("01:06:29", "core|rank=0", "Load weight end. type=Qwen3MoeForCausalLM, dtype=nvfp4, avail mem=6.02 GB, mem usage=17.39 GB"),
    L("01:06:29", "core|rank=0", "KV Cache is allocated. #tokens: 8192, K size: 0.38 GB, V size: 0.38 GB"),
    L("01:06:30", "core|rank=0", "Memory pool end. avail mem=5.12 GB"),
    L("01:06:30", "core|rank=0", "Capture cuda graph begin. This can take up to several minutes. avail mem=5.10 GB"),
    L("01:06:31", "core|rank=0", "Capture cuda graph bs [1, 2, 4, 8]"),
    L("01:06:39", "core|rank=0", "Capture cuda graph end. Time elapsed: 8.61 s. mem usage=0.21 GB. avail mem=4.89 GB"),
    L("01:06:39", "core|rank=0", "max_total_num_tokens=8192, chunked_prefill_size=2048, max_prefill_tokens=16384, max_running_requests=4"),
    L("01:06:40", "core|rank=0", "Scheduler is ready"),
    L("01:06:40", "FrontendAPI", "Tokenizer loaded: vocab_size=151936"),
    L("01:06:41", "uvicorn", "Started server process [48213]"),
    L("01:06:41", "uvicorn", "Waiting for application startup."),
    L("01:06:41", "uvicorn", "Application startup complete."),
    L("01:06:41", "uvicorn", "Uvicorn running on http://127.0.0.1:1919 (Press CTRL+C to quit)"),
    L("01:06:42", "FrontendAPI", "API server is ready to serve on 127.0.0.1:1919"),
    L("01:06:42", "core|rank=0", "Prefill batch. #new-seq: 1, #new-token: 6, #cached-token: 0, token usage: 0.00, #running-req: 0, #queue-req: 0"),
    L("01:06:43", "core|rank=0", "Decode batch. #running-req: 1, #token: 38, token usage: 0.00, gen throughput (token/s): 41.27, #queue-req: 0"),
    L("01:06:43", "FrontendAPI", '127.0.0.1:52814 - "POST /generate HTTP/1.1" 200 OK', "ACCESS"),
    L("01:07:02", "core|rank=0", "Prefill batch. #new-seq: 1, #new-token: 412, #cached-token: 0, token usage: 0.05, #running-req: 0, #queue-req: 0"),
    L("01:07:03", "core|rank=0", "Decode batch. #running-req: 1, #token: 452, token usage: 0.06, gen throughput (token/s): 76.90, #queue-req: 0"),
    L("01:07:05", "core|rank=0", "Decode batch. #running-req: 1, #token: 492, token usage: 0.06, gen throughput (token/s): 78.31, #queue-req: 0"),
    L("01:07:07", "core|rank=0", "Decode batch. #running-req: 1, #token: 532, token usage: 0.07, gen throughput (token/s): 78.12, #queue-req: 0"),
    L("01:07:09", "core|rank=0", "Decode batch. #running-req: 1, #token: 572, token usage: 0.07, gen throughput (token/s): 78.45, #queue-req: 0"),
    L("01:07:10", "FrontendAPI", '127.0.0.1:52820 - "POST /v1/chat/completions HTTP/1.1" 200 OK', "ACCESS"),
    L("01:07:18", "core|rank=0", "Prefill batch. #new-seq: 1, #new-token: 128, #cached-token: 412, token usage: 0.07, #running-req: 0, #queue-req: 0"),
    L("01:07:19", "core|rank=0", "Decode batch. #running-req: 1, #token: 580, token usage: 0.07, gen throughput (token/s): 77.64, #queue-req: 0"),
    L("01:07:21", "core|rank=0", "Decode batch. #running-req: 1, #token: 620, token usage: 0.08, gen throughput (token/s): 78.02, #queue-req: 0"),
    L("01:07:23", "core|rank=0", "Decode batch. #running-req: 2, #token: 702, token usage: 0.09, gen throughput (token/s): 139.85, #queue-req: 0"),
    L("01:07:26", "core|rank=0", "Decode batch. #running-req: 2, #token: 782, token usage: 0.10, gen throughput (token/s): 141.20, #queue-req: 0"),
    L("01:07:29", "core|rank=0", "Decode batch. #running-req: 1, #token: 804, token usage: 0.10, gen throughput (token/s): 78.66, #queue-req: 0"),
    L("01:07:32", "core|rank=0", "Decode batch. #running-req: 1, #token: 844, token usage: 0.10, gen throughput (token/s): 78.39, #queue-req: 0"),
  ];
  return lines;
}
