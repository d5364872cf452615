// The texts of the model detail drawer.
import type { RunMode } from "../../bridge/runMode";
import type { ModelEntry } from "../../domain/library/modelList";
import type { ButtonVariant } from "../../widgets";
import type { Tone } from "../../theme/tone";
import { FAMILY_PUBLISHERS, modelFamilyKey } from "../../domain/library/catalog";
import { effectiveGpuUuids, fitHardware, fitTier, fitTierLabel } from "../../domain/library/fit";
import { formatDuration } from "../../domain/library/format";
import type { LibraryState, ModelAction } from "./libraryViewModel";
import type { Translate } from "../../i18n/translate";
import { numberFormat } from "../../i18n/translate";
import { catalogOnlyModels, needsConversion } from "../../domain/library/modelList";

/** Where the Hugging Face row of the drawer points. */
export const HUB_WEB_URL = "https://huggingface.co";

export interface DetailVm {
  model: ModelEntry;
  name: string;
  type: string;
  quant: string;
  params: string;
  publisher: string;
  license: string;
  repo: string | null;
  statusLabel: string;
  tone: Tone;
  /** The context window with its unit, or "—" when it is not known. */
  ctx: string;
  size: string;
  metrics: { tps: string; reqs: string; p95: string; uptime: string; vram: string };
  path: string | null;
  action: { label: string; variant: ButtonVariant; action: ModelAction | "retryConvert" };
}

export function detailViewModel(s: LibraryState & { detailId: string | null }, t: Translate, mode: RunMode): DetailVm | null {
  if (!s.detailId) return null;
  const m = s.models.find((x) => x.id === s.detailId) ?? catalogOnlyModels(s.models, s.catalog).find((x) => x.id === s.detailId);
  if (!m) return null;
  const entry = s.catalog.find((e) => e.id === m.id);
  const nf = numberFormat(s.lang);
  const family = modelFamilyKey(m);
  const hw = fitHardware(s);
  const uuids = effectiveGpuUuids(s, mode);

  let statusLabel: string;
  let tone: Tone;
  switch (m.status) {
    case "running":
      [statusLabel, tone] = [t("status.running"), "success"];
      break;
    case "downloading":
      [statusLabel, tone] = [t("status.downloadingPct", { pct: Math.round(m.progress ?? 0) }), "info"];
      break;
    case "paused":
      [statusLabel, tone] = [t("status.paused"), "warn"];
      break;
    case "converting":
      [statusLabel, tone] = [t("status.converting"), "info"];
      break;
    case "convertQueued":
      [statusLabel, tone] = [t("status.convertQueued"), "info"];
      break;
    case "loading":
      [statusLabel, tone] = [t("status.loadingPct", { pct: Math.round(s.loadPct) }), "info"];
      break;
    case "available": {
      const l = fitTierLabel(fitTier({ size: m.size, fit: m.fit ?? entry?.fit, moe: m.moe, arch: entry?.arch }, hw, uuids));
      [statusLabel, tone] = [t(l.id), l.tone];
      break;
    }
    default:
      [statusLabel, tone] = needsConversion(m) ? [t("status.needsConvert"), "warn"] : [t("status.downloaded"), "neutral"];
  }

  let action: DetailVm["action"];
  switch (m.status) {
    case "downloading":
      action = { label: t("common.cancel"), variant: "outline", action: "cancelDownload" };
      break;
    case "paused":
      action = { label: t("common.resume"), variant: "accent", action: "resumeDownload" };
      break;
    case "converting":
      action = { label: t("common.cancel"), variant: "outline", action: "cancelConvert" };
      break;
    case "convertQueued":
      action = { label: t("library.cancelQueue"), variant: "outline", action: "leaveQueue" };
      break;
    case "loading":
      action = { label: t("common.loading"), variant: "accent", action: "cancelLoading" };
      break;
    case "available":
      action = { label: t("common.download"), variant: "accent", action: "download" };
      break;
    case "running":
      action = { label: t("common.stop"), variant: "secondary", action: "toggleRun" };
      break;
    default:
      action =
        needsConversion(m) && m.convertError
          ? { label: t("library.retryConvert"), variant: "accent", action: "retryConvert" }
          : { label: t("common.start"), variant: "accent", action: "toggleRun" };
  }

  const dash = (v: string | null | undefined) => (v ? v : "—");
  const uptime = m.uptime === "just-now" ? t("common.justNow") : dash(m.uptime);
  return {
    model: m,
    name: m.name,
    type: m.type,
    quant: m.quant,
    params: dash(m.params),
    publisher: m.publisher ?? (entry && entry.publisher !== "—" ? entry.publisher : undefined) ?? FAMILY_PUBLISHERS[family] ?? "—",
    license: m.license ?? entry?.license ?? "—",
    repo: entry?.download.repo ?? null,
    statusLabel,
    tone,
    ctx: typeof m.ctx === "number" && m.ctx > 0 ? `${nf.format(m.ctx)} ${t("detail.tokens")}` : "—",
    size: `${m.size} GiB`,
    metrics: {
      tps: typeof m.tps === "number" ? m.tps.toFixed(1) : "—",
      reqs: typeof m.reqs === "number" ? nf.format(m.reqs) : "—",
      p95: typeof m.p95 === "number" ? formatDuration(m.p95) : "—",
      uptime,
      vram: typeof m.vramGb === "number" ? `${m.vramGb.toFixed(1)} GiB` : "—",
    },
    path: m.path ?? null,
    action,
  };
}
