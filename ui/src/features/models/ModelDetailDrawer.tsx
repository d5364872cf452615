import * as D from "@radix-ui/react-dialog";
import { useMemo, useRef } from "react";
import { useT } from "../../i18n/useT";
import { useAppStoreEqual, useDeps, useStoreApi } from "../../store/context";
import { Button, ProgressBar, StatusPill, Tooltip } from "../../widgets";
import { useFocusReturn } from "../../widgets/focusReturn";
import { activateOnKey } from "../../widgets/activateOnKey";
import { detailViewModel, HUB_WEB_URL } from "./detailViewModel";
import { pickLibraryState, sameLibraryState, type LibraryState } from "./libraryViewModel";
import { ModelLogo } from "../../widgets/ModelLogo";
import { logoMark } from "../../domain/library/catalog";
import styles from "./Models.module.css";

type DrawerState = LibraryState & { detailId: string | null };
const sameDrawerState = (a: DrawerState | null, b: DrawerState | null) => (a === null || b === null ? a === b : sameLibraryState(a, b));

export function ModelDetailDrawer() {
  const t = useT();
  const store = useStoreApi();
  const { runtime, host, api } = useDeps();
  // Closed, the drawer reads nothing else of the store, so polls do not draw it.
  const s = useAppStoreEqual((st) => (!st.detailId ? null : { ...pickLibraryState(st), detailId: st.detailId }), sameDrawerState);
  const vm = useMemo(() => (s ? detailViewModel(s, t, runtime.mode) : null), [s, t, runtime.mode]);
  // Focus moves to the drawer itself (its name is read out first), not to its first button.
  const drawerRef = useRef<HTMLElement>(null);
  const focus = useFocusReturn((e) => {
    e.preventDefault();
    drawerRef.current?.focus();
  });
  if (!vm) return null;
  const m = vm.model;
  const close = () => store.getState().closeDetail();
  const dl = m.status === "downloading" || m.status === "paused";
  const openPath = runtime.mode === "desktop" ? () => void api.openPath(vm.path!).catch(() => {}) : undefined;
  // A modal layer: Tab stays inside, the page behind is inert and hidden from assistive
  // technology, and Escape closes it unless a dialog opened above takes it first. Only a click on
  // the backdrop closes it; a click on anything else outside (a toast) leaves it open.
  return (
    <D.Root open onOpenChange={(next) => !next && close()}>
      <div className={styles.drawerLayer}>
        <D.Overlay className={styles.backdrop} data-testid="drawer-backdrop" onClick={close} />
        <D.Content asChild aria-modal="true" aria-describedby={undefined} onPointerDownOutside={(e) => e.preventDefault()} {...focus}>
          <aside ref={drawerRef} role="dialog" aria-label={vm.name} data-testid="detail-drawer" data-model-id={m.id} className={styles.drawer}>
            <div className={styles.drawerHead}>
              <ModelLogo mark={logoMark(m)} size={56} />
              <div className={styles.drawerTitle}>
                <div className={styles.drawerName}>{vm.name}</div>
                <div className={styles.publisher}>{vm.publisher}</div>
                <div data-testid="detail-status">
                  <StatusPill tone={vm.tone} label={vm.statusLabel} />
                </div>
              </div>
              <button type="button" className={styles.close} aria-label={t("common.close")} onClick={close}>
                ✕
              </button>
            </div>
            <div className={`scroll ${styles.drawerBody}`}>
              <div className={styles.drawerActions}>
                <Button variant={vm.action.variant} data-testid="detail-action" onClick={() => store.getState().runModelAction(m.id, vm.action.action)}>
                  {vm.action.label}
                </Button>
                <Button variant="dangerOutline" onClick={() => store.getState().runModelAction(m.id, "requestDelete")}>
                  {t("common.delete")}
                </Button>
              </div>
              {dl && (
                <div className={styles.box}>
                  <div className={styles.progressText}>
                    <span>{m.status === "paused" ? t("status.paused") : t("status.downloading")}</span>
                    <span>{Math.round(m.progress ?? 0)}%</span>
                  </div>
                  <ProgressBar pct={m.progress ?? 0} height={5} tone={m.status === "paused" ? "warn" : "info"} />
                </div>
              )}
              <h3 className={styles.section}>{t("detail.overview")}</h3>
              <dl className={styles.grid} data-testid="detail-overview">
                <Fact k={t("detail.type")} v={vm.type} />
                <Fact k={t("detail.quant")} v={vm.quant} />
                <Fact k={t("detail.params")} v={vm.params} />
                <Fact k={t("detail.disk")} v={vm.size} />
                <Fact k={t("detail.ctx")} v={vm.ctx} />
                <Fact k={t("detail.license")} v={vm.license} />
                {vm.repo && (
                  <div className={styles.full}>
                    <dt>{t("detail.hf")}</dt>
                    <dd>
                      <Tooltip label={t("detail.hfTip")}>
                        <button
                          type="button"
                          className={styles.link}
                          data-testid="detail-hf"
                          onClick={() => void host.openExternal(`${HUB_WEB_URL}/${vm.repo}`)}
                        >
                          {vm.repo} ↗
                        </button>
                      </Tooltip>
                    </dd>
                  </div>
                )}
              </dl>
              {m.status === "running" && (
                <>
                  <h3 className={styles.section}>{t("detail.metrics")}</h3>
                  <div className={styles.metrics} data-testid="detail-metrics">
                    <Metric k={t("detail.tps")} v={vm.metrics.tps} />
                    <Metric k={t("detail.reqs")} v={vm.metrics.reqs} />
                    <Metric k={t("detail.p95")} v={vm.metrics.p95} />
                    <Metric k={t("detail.uptime")} v={vm.metrics.uptime} />
                  </div>
                  <div className={styles.vramRow}>
                    <span>{t("detail.vram")}</span>
                    <span>{vm.metrics.vram}</span>
                  </div>
                </>
              )}
              {vm.path && (
                <>
                  <h3 className={styles.section}>{t("detail.files")}</h3>
                  <Tooltip label={runtime.mode === "desktop" ? t("detail.openDir") : undefined}>
                    <div
                      className={styles.box}
                      data-testid="detail-path"
                      role={openPath ? "button" : undefined}
                      tabIndex={openPath ? 0 : undefined}
                      onClick={openPath}
                      onKeyDown={openPath && activateOnKey(openPath)}
                    >
                      <div className={styles.boxLabel}>{t("detail.localPath")}</div>
                      <div className={`selectable ${styles.mono}`}>{vm.path}</div>
                    </div>
                  </Tooltip>
                </>
              )}
            </div>
          </aside>
        </D.Content>
      </div>
    </D.Root>
  );
}

function Fact({ k, v }: { k: string; v: string }) {
  return (
    <div>
      <dt>{k}</dt>
      <dd>{v}</dd>
    </div>
  );
}

function Metric({ k, v }: { k: string; v: string }) {
  return (
    <div className={styles.metric}>
      <div className={styles.metricValue}>{v}</div>
      <div className={styles.boxLabel}>{k}</div>
    </div>
  );
}
