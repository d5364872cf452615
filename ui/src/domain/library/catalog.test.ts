import { describe, expect, it, vi } from "vitest";
import {
  applyOverrideText,
  baseModelName,
  builtInCatalog,
  catalogArchOf,
  displayNameWithQuant,
  familyBaseName,
  familyPriceKey,
  mergeCatalog,
  modelFamilyKey,
  parseCatalogDocument,
  samplingDefaultsFor,
  stackKey,
  validateCatalogEntry,
} from "./catalog";

const entry = (over: Record<string, unknown> = {}) => ({ id: "m-1", format: "safetensors", download: { repo: "org/m-1" }, ...over });

describe("built-in catalog", () => {
  const cat = builtInCatalog();

  it("holds the 17 entries in order, every one valid", () => {
    expect(cat.map((e) => e.id)).toEqual([
      "Qwen3.6-35B-A3B-NVFP4",
      "Qwen3.6-35B-A3B",
      "Qwen3.6-35B-A3B-FP8",
      "Qwen3.6-27B-NVFP4",
      "Qwen3.8-27B-NVFP4",
      "Qwen3.8-27B",
      "Qwen3.8-27B-FP8",
      "Qwen3.8-Flash-Next-NVFP4",
      "gemma-4-26B-A4B",
      "Gemma-4-26B-A4B-NVFP4",
      "DeepSeek-V4-Flash",
      "MiniMax-M2.7-NVFP4",
      "GLM-5.3-Flash-NVFP4",
      "GLM-5.2-NVFP4",
      "GLM-4.7-NVFP4",
      "gpt-oss-120b",
      "gpt-oss-20b",
    ]);
    expect(cat.every((e) => e.type === "CHAT" && e.format === "safetensors" && e.download.revision === "main")).toBe(true);
  });

  it.each([
    ["Qwen3.6-35B-A3B-NVFP4", "Qwen3.6-35B-A3B NVFP4", "NVFP4", "35B-A3B", 21.9, 29.3, 262144, "Alibaba Qwen", "Apache 2.0", "nvidia/Qwen3.6-35B-A3B-NVFP4"],
    ["gemma-4-26B-A4B", "Gemma-4-26B-A4B BF16", "BF16", "26B-A4B", 48.1, 25.7, 262144, "Google", "Apache 2.0", "google/gemma-4-26B-A4B-it"],
    ["DeepSeek-V4-Flash", "DeepSeek-V4-Flash FP4", "FP4", "284B-A13B", 155.4, 50, 1048576, "DeepSeek", "MIT", "deepseek-ai/DeepSeek-V4-Flash-0731"],
    ["MiniMax-M2.7-NVFP4", "MiniMax-M2.7 NVFP4", "NVFP4", "230B-A10B", 130.3, 38.1, 196608, "MiniMax", "NVIDIA Eval License", "nvidia/MiniMax-M2.7-NVFP4"],
    ["GLM-5.2-NVFP4", "GLM-5.2 NVFP4", "NVFP4", "753B-A40B", 432.9, 51, 1048576, "Zhipu AI 智谱", "MIT", "nvidia/GLM-5.2-NVFP4"],
    [
      "Qwen3.8-Flash-Next-NVFP4",
      "Qwen3.8-Flash-Next NVFP4",
      "NVFP4",
      "125B-A6B",
      126,
      56,
      262144,
      "Alibaba Qwen",
      "Qwen Community License 1.0",
      "RadixArk/Qwen3.8-Flash-Next-NVFP4",
    ],
    ["gpt-oss-20b", "gpt-oss-20b MXFP4", "MXFP4", "21B-A4B", 12.8, 14.9, 131072, "OpenAI", "Apache 2.0", "openai/gpt-oss-20b"],
  ])("%s", (id, name, quant, params, size, capability, ctx, publisher, license, repo) => {
    expect(cat.find((e) => e.id === id)).toMatchObject({ name, quant, params, size, capability, ctx, publisher, license, download: { repo } });
  });

  it("keeps footprint, arch and sampling as stored", () => {
    const by = (id: string) => cat.find((e) => e.id === id)!;
    expect(by("Qwen3.6-35B-A3B-NVFP4").fit).toEqual({ resident_gb: 2.52, experts_gb: 16.9, expert_layer_gb: 0.42, kv_4k_gb: 0.08 });
    expect(by("Qwen3.6-35B-A3B-NVFP4").arch).toEqual({ moe: true, swa: false, mamba: true });
    expect(by("Qwen3.8-27B").arch).toEqual({ moe: false, swa: false, mamba: true });
    expect(by("MiniMax-M2.7-NVFP4").arch).toEqual({ moe: true, swa: false, mamba: false });
    expect(by("gemma-4-26B-A4B").sampling).toEqual({ temperature: 1, top_k: 64, top_p: 0.95 });
    expect(by("DeepSeek-V4-Flash").sampling).toEqual({ temperature: 1, top_p: 1 });
    expect(by("GLM-4.7-NVFP4").sampling).toEqual({ temperature: 1 });
    expect(by("gpt-oss-120b").sampling).toBeUndefined();
  });

  it("lists the gpt-oss side files then every shard, whole repositories elsewhere", () => {
    const big = cat.find((e) => e.id === "gpt-oss-120b")!.download.files!;
    const small = cat.find((e) => e.id === "gpt-oss-20b")!.download.files!;
    expect([big.length, small.length]).toEqual([24, 12]);
    expect(big.slice(0, 2)).toEqual(["README.md", "LICENSE"]);
    expect(big[8]).toBe("model.safetensors.index.json");
    expect([big[9], big[23]]).toEqual(["model-00000-of-00014.safetensors", "model-00014-of-00014.safetensors"]);
    expect(small.slice(9)).toEqual(["model-00000-of-00002.safetensors", "model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"]);
    expect(cat.filter((e) => e.download.files !== null).map((e) => e.id)).toEqual(["gpt-oss-120b", "gpt-oss-20b"]);
  });
});

describe("validateCatalogEntry", () => {
  it.each([
    ["empty id", { id: "" }],
    ["leading dot", { id: ".hidden" }],
    ["dot-dot", { id: "a..b" }],
    ["slash", { id: "a/b" }],
    ["backslash", { id: "a\\b" }],
    ["colon", { id: "a:b" }],
    ["control character", { id: "a\u0001b" }],
    ["question mark", { id: "a?b" }],
    ["upper-case format", { format: "GGUF" }],
    ["unknown format", { format: "onnx" }],
    ["no download", { download: undefined }],
    ["empty repo", { download: { repo: "" } }],
    ["repo not a string", { download: { repo: 3 } }],
  ])("rejects %s", (_name, over) => {
    expect(validateCatalogEntry(entry(over))).toBeNull();
  });

  it("fills the defaults of a bare entry", () => {
    expect(validateCatalogEntry(entry({ format: "gguf", size_gb: "12" }))).toEqual({
      id: "m-1",
      name: "m-1",
      type: "CHAT",
      quant: "GGUF",
      params: "",
      size: 0,
      ctx: 0,
      publisher: "—",
      format: "gguf",
      download: { repo: "org/m-1", revision: "main", files: null },
    });
  });

  it("names an entry without quant by its base name", () => {
    // No stored quant: the display name is the base name alone, the quant the format's.
    const e = validateCatalogEntry(entry({ name: "org/Foo-7B-Q8_0", format: "gguf" }))!;
    expect([e.name, e.quant]).toEqual(["Foo-7B", "GGUF"]);
  });

  it("drops a footprint with one bad figure and keeps finite sampling keys only", () => {
    const e = validateCatalogEntry(
      entry({ fit: { resident_gb: 1, experts_gb: "2", expert_layer_gb: 0, kv_4k_gb: 0 }, sampling: { temperature: 0.6, top_k: null, top_p: Infinity } }),
    )!;
    expect(e.fit).toBeUndefined();
    expect(e.sampling).toEqual({ temperature: 0.6 });
    expect(validateCatalogEntry(entry({ sampling: { top_k: "x" } }))!.sampling).toBeUndefined();
  });

  it("reads arch, type, files and revision", () => {
    const e = validateCatalogEntry(
      entry({ type: "EMBED", arch: { moe: "true", attn: "hybrid_swa" }, download: { repo: "o/r", revision: "", files: ["a", 3, "b"] } }),
    )!;
    expect(e.type).toBe("EMBED");
    expect(e.arch).toEqual({ moe: false, swa: true, mamba: false });
    expect(e.download).toEqual({ repo: "o/r", revision: "main", files: ["a", "b"] });
    expect(validateCatalogEntry(entry({ download: { repo: "o/r", files: "all" } }))!.download.files).toBeNull();
    expect(validateCatalogEntry(entry({ arch: { moe: true, attn: "other" } }))!.arch).toEqual({ moe: true, swa: false, mamba: false });
  });
});

describe("override and merge", () => {
  const builtIn = builtInCatalog();
  const doc = (models: unknown) => JSON.stringify({ models });

  it.each([
    ["an empty list", doc([])],
    ["models not an array", JSON.stringify({ models: { id: "x" } })],
    ["only invalid entries", doc([{ id: "../x", format: "qbw", download: { repo: "a/b" } }, null, 3])],
    ["a document that is an array", JSON.stringify([entry()])],
  ])("%s leaves the built-in list", (_n, text) => {
    expect(applyOverrideText(builtIn, text)).toBe(builtIn);
  });

  it("keeps the built-in list on malformed JSON, with a console warning", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(applyOverrideText(builtIn, "{ nope")).toBe(builtIn);
    expect(warn).toHaveBeenCalledWith("models.json override: malformed JSON — keeping bundled catalog");
    warn.mockRestore();
  });

  it("replaces by id in place (last duplicate wins) and appends new ids in file order", () => {
    const merged = applyOverrideText(
      builtIn,
      doc([
        entry({ id: "new-b" }),
        entry({ id: "gpt-oss-20b", name: "first", download: { repo: "a/first" } }),
        entry({ id: "new-a" }),
        entry({ id: "gpt-oss-20b", name: "second", download: { repo: "a/second" } }),
        entry({ id: "new-b", name: "again" }),
      ]),
    );
    expect(merged).toHaveLength(19);
    expect(merged[16]).toMatchObject({ id: "gpt-oss-20b", download: { repo: "a/second" } });
    expect(merged.slice(17).map((e) => [e.id, e.name])).toEqual([
      ["new-b", "again"],
      ["new-a", "new-a"],
    ]);
    expect(merged.slice(0, 16)).toEqual(builtIn.slice(0, 16));
  });

  it("parseCatalogDocument skips invalid elements and keeps the order of the rest", () => {
    expect(parseCatalogDocument({ models: [entry({ id: "b" }), { id: "c" }, entry({ id: "a" })] }).map((e) => e.id)).toEqual(["b", "a"]);
    expect(parseCatalogDocument(null)).toEqual([]);
    expect(mergeCatalog(builtIn, [])).toBe(builtIn);
  });
});

describe("name normaliser", () => {
  it.each([
    ["nvidia/Qwen3.6-35B-A3B-NVFP4", "Qwen3.6-35B-A3B", "qwen3.6-35b-a3b", "Qwen3.6-35B-A3B"],
    ["gemma-4-26B-A4B-it", "gemma-4-26B-A4B-it", "gemma-4-26b-a4b-it", "gemma-4-26B-A4B"],
    ["Foo-Instruct-FP8", "Foo-Instruct", "foo-instruct", "Foo"],
    ["Bar-7B-NVFP4-QBW", "Bar-7B", "bar-7b", "Bar-7B"],
    ["Baz_q4_k_m", "Baz", "baz", "Baz"],
    ["Chat-fp8-it-bf16", "Chat-fp8-it", "chat-fp8-it", "Chat"],
    ["  org/sub/Model Awq ", "Model", "model", "Model"],
    ["NVFP4", "NVFP4", "nvfp4", "NVFP4"],
    ["Qwen3.6-35B-A3B NVFP4", "Qwen3.6-35B-A3B", "qwen3.6-35b-a3b", "Qwen3.6-35B-A3B"],
  ])("%j", (name, base, key, family) => {
    expect([baseModelName(name), stackKey(name), familyBaseName(name), familyPriceKey(name)]).toEqual([base, key, family, family.toLowerCase()]);
  });

  it("never doubles the quant in a display name", () => {
    expect(displayNameWithQuant("Qwen3.6-35B-A3B NVFP4", "NVFP4")).toBe("Qwen3.6-35B-A3B NVFP4");
    expect(displayNameWithQuant("x/Model-fp8", " fp8 ")).toBe("Model FP8");
    expect(displayNameWithQuant("Model", "")).toBe("Model");
  });

  it("stacks the quantisations of one catalog model", () => {
    const keys = builtInCatalog().map((e) => stackKey(e.id));
    const count = (k: string) => keys.filter((x) => x === k).length;
    expect([count("qwen3.6-35b-a3b"), count("gemma-4-26b-a4b"), count("qwen3.6-27b"), count("qwen3.8-27b")]).toEqual([3, 2, 1, 3]);
  });
});

describe("lookups", () => {
  const cat = builtInCatalog();

  it("samplingDefaultsFor takes the longest matching id, then the engine's, then 1 / 0.95", () => {
    const withShort = [
      ...cat,
      validateCatalogEntry(entry({ id: "gpt-oss-120b-custom", sampling: { temperature: 0.3 } }))!,
      validateCatalogEntry(entry({ id: "gpt", sampling: { top_p: 0.5 } }))!,
    ];
    expect(samplingDefaultsFor(withShort, "gpt-oss-120b-custom-QBW")).toEqual({ temperature: 0.3 });
    expect(samplingDefaultsFor(cat, "Qwen3.8-27B-FP8-qbw")).toEqual({ temperature: 1, top_k: 20, top_p: 0.95 });
    expect(samplingDefaultsFor(cat, "gpt-oss-20b", { top_k: 5 })).toEqual({ top_k: 5 });
    expect(samplingDefaultsFor(cat, "Qwen3.8-27BX")).toEqual({ temperature: 1, top_p: 0.95 });
    expect(samplingDefaultsFor(cat, "unknown", {})).toEqual({ temperature: 1, top_p: 0.95 });
  });

  it("catalogArchOf answers the entry's flags or none", () => {
    expect(catalogArchOf({ id: "gemma-4-26B-A4B" }, cat)).toEqual({ moe: true, swa: true, mamba: false });
    expect(catalogArchOf({ id: "nope" }, cat)).toEqual({});
  });

  it.each([
    [{ id: "x", name: "Qwen3.6-35B-A3B NVFP4" }, "qwen"],
    [{ id: "x", name: "gpt-oss-20b MXFP4" }, "openai"],
    [{ id: "x", name: "ZAI-GLM" }, "glm"],
    [{ id: "x", name: "my-llama-tune" }, "llama"],
    [{ id: "x", name: "Mystery 7B" }, "mystery"],
    [{ id: "Zai", name: "7-up" }, "glm"],
  ])("modelFamilyKey(%j) = %s", (m, want) => {
    expect(modelFamilyKey(m)).toBe(want);
  });
});
