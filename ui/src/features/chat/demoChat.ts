// The conversation mock mode opens with.
import type { ChatMessage } from "./sessions";

export function demoChat(now: number = Date.now()): ChatMessage[] {
  const first = now - 9 * 60_000;
  return [
    {
      id: first,
      role: "user",
      label: "You",
      content: "Q4_K_M 和 Q8_0 这两种量化在质量和速度上分别怎么取舍？",
      at: first,
    },
    {
      id: first + 4000,
      role: "asst",
      model: "Llama-3.1-8B",
      content:
        "简单来说：Q8_0 几乎无损，输出质量和原始权重非常接近，但体积大约是 Q4_K_M 的两倍，显存和带宽占用也更高。\n\n" +
        "Q4_K_M 把大部分权重压到约 4.5 bit，关键层保留更高精度，质量损失通常很小，生成速度往往更快，适合显存有限的机器。\n\n" +
        "如果显存充裕、追求稳定的输出，选 Q8_0；想在同一张卡上跑更大的模型或更长的上下文，选 Q4_K_M。",
      at: first + 4000,
      stats: "7.3s · 312 tokens · 42.8 tok/s",
    },
    {
      id: first + 6 * 60_000,
      role: "user",
      label: "You",
      content: "那 14B 的模型在 12 GB 显存的卡上能跑起来吗？",
      at: first + 6 * 60_000,
    },
  ];
}
