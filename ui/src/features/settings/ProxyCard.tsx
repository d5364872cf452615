// The Network proxy card: mode, what the system offers, the custom address, the connection test.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../../api/client";
import { useT } from "../../i18n/useT";
import { useAppStore, useDeps, useStoreApi } from "../../store/context";
import type { ProxyMode } from "../../domain/settingsDefaults";
import { cx } from "../../theme/cx";
import { Button, Chip, SegmentedControl } from "../../widgets";
import { Card, Row } from "./SettingsParts";
import styles from "./Settings.module.css";
import {
  checkProxyUrl,
  PROXY_ERROR_TEXT,
  PROXY_KIND_TEXT,
  proxyChip,
  proxyTestOutcome,
  readProxyDetect,
  readProxyTest,
  unusedSystemProxy,
  type ProxyDetect,
  type ProxyTestRow,
} from "./settingsView";

export function ProxyCard({ hasBackend }: { hasBackend: boolean }) {
  const t = useT();
  const store = useStoreApi();
  const { api, timings } = useDeps();
  const a = () => store.getState();
  const mode = useAppStore((s) => s.proxyMode);
  const url = useAppStore((s) => s.proxyUrl);
  const username = useAppStore((s) => s.proxyUsername);
  const password = useAppStore((s) => s.proxyPassword);
  const windows = useAppStore((s) => s.engineBackend?.os === "windows");
  const [detect, setDetect] = useState<ProxyDetect | null>(null);
  const [rows, setRows] = useState<ProxyTestRow[] | null>(null);
  const [testing, setTesting] = useState(false);
  const [showPw, setShowPw] = useState(false);
  const alive = useRef(true);

  const runDetect = useCallback(() => {
    if (!hasBackend) return;
    api.proxyDetect().then(
      (v) => alive.current && setDetect(readProxyDetect(v)),
      (err) => {
        console.warn("proxy: detection failed", errorText(err));
        if (alive.current) setDetect(null);
      },
    );
  }, [api, hasBackend]);

  useEffect(() => {
    alive.current = true;
    runDetect();
    return () => {
      alive.current = false;
    };
  }, [runDetect]);

  // After a proxy change the back end applies the saved settings; detect again to show them.
  const proxyKey = JSON.stringify([mode, url, username, password]);
  const lastKey = useRef(proxyKey);
  useEffect(() => {
    if (lastKey.current === proxyKey) return;
    lastKey.current = proxyKey;
    setRows(null);
    if (!hasBackend) return;
    const timer = setTimeout(() => {
      void store.getState().flushSettingsSave().finally(runDetect);
    }, timings.proxyRedetectMs);
    return () => clearTimeout(timer);
  }, [proxyKey, hasBackend, store, runDetect, timings]);

  const test = async () => {
    setRows(null);
    setTesting(true);
    try {
      await store.getState().flushSettingsSave();
      runDetect();
      const answer = readProxyTest(await api.proxyTest());
      if (alive.current) setRows(answer);
    } catch (err) {
      console.warn("proxy: test failed", errorText(err));
    } finally {
      if (alive.current) setTesting(false);
    }
  };

  const chip = proxyChip(mode, url, detect);
  const check = checkProxyUrl(url);
  const systemProxy = unusedSystemProxy(detect);

  return (
    <Card
      id="proxy"
      title={t("settings.proxy")}
      extra={
        <span data-testid="proxy-chip" data-tone={chip.tone}>
          <Chip tone={chip.tone} size="sm">
            {t(chip.id)}
          </Chip>
        </span>
      }
    >
      <Row label={t("settings.proxy.mode")} desc={t("settings.proxy.mode.desc")}>
        <SegmentedControl
          items={(["off", "system", "custom"] as const).map((k) => ({ key: k, label: t(`settings.proxy.${k}`) }))}
          active={mode}
          itemWidth={86}
          itemHeight={32}
          onPick={(k) => a().setProxyMode(k as ProxyMode)}
        />
      </Row>

      {mode === "off" && (
        <div className={styles.stProxyRows} data-testid="proxy-off">
          <div className={styles.stMuted}>{t("settings.proxy.offDesc")}</div>
          {systemProxy && (
            <div className={styles.stWarnBox} data-testid="proxy-unused">
              {t("settings.proxy.foundWhileOff", { proxy: systemProxy })}{" "}
              <button type="button" className={styles.stLink} onClick={() => a().setProxyMode("system")}>
                {t("settings.proxy.useSystem")}
              </button>
            </div>
          )}
        </div>
      )}

      {mode === "system" && (
        <div className={styles.stProxyRows} data-testid="proxy-system">
          <Row label={t("settings.proxy.detected")} desc={t("settings.proxy.detected.desc")}>
            <Button size="sm" variant="ghost" data-testid="proxy-redetect" disabled={!hasBackend} onClick={runDetect}>
              {t("settings.proxy.redetect")}
            </Button>
          </Row>
          <div className={styles.stDetectBox} data-testid="proxy-entries">
            {detect && detect.entries.length > 0 ? (
              detect.entries.map((e, i) => (
                <div key={`${e.key}-${i}`} className={styles.stDetectRow} data-testid="proxy-entry">
                  <span className={styles.stMono}>{e.key}</span>
                  <span className={cx(styles.stMono, styles.stDetectValue)}>{e.value}</span>
                  {e.unsupported && (
                    <Chip size="xs" tone="warn">
                      {t("settings.proxy.entryUnsupported")}
                    </Chip>
                  )}
                  <span className={styles.stMuted}>{t(e.source === "system" ? "settings.proxy.source.system" : "settings.proxy.source.env")}</span>
                </div>
              ))
            ) : (
              <div data-testid="proxy-none">
                <div>{t("settings.proxy.none")}</div>
                <div className={styles.stMuted}>{t(windows ? "settings.proxy.none.win" : "settings.proxy.none.linux")}</div>
              </div>
            )}
          </div>
          {detect?.pac && <div className={styles.stWarnBox}>{t("settings.proxy.unsupported")}</div>}
          <div className={styles.stMuted} data-testid="proxy-note">
            {t(windows ? "settings.proxy.note.win" : "settings.proxy.note.linux")}
          </div>
        </div>
      )}

      {mode === "custom" && (
        <div className={styles.stProxyRows} data-testid="proxy-custom">
          <Row label={t("settings.proxy.url")} desc={t("settings.proxy.url.desc")} wide>
            <div className={styles.stFieldCol}>
              <input
                className={cx(styles.stInput, styles.stInputWide, check !== "empty" && check !== "valid" && styles.stInvalid)}
                data-testid="proxy-url"
                aria-label={t("settings.proxy.url")}
                spellCheck={false}
                autoComplete="off"
                placeholder={t("settings.proxy.placeholder")}
                value={url}
                onChange={(e) => a().setProxyUrl(e.target.value)}
              />
              {check !== "empty" && check !== "valid" && (
                <div className={styles.stFieldError} data-testid="proxy-url-error">
                  {t(PROXY_ERROR_TEXT[check])}
                </div>
              )}
              {check === "valid" && windows && !/^http:\/\//i.test(url.trim()) && url.includes("://") && (
                <div className={styles.stMuted}>{t("settings.proxy.note.childWin")}</div>
              )}
            </div>
          </Row>
          <Row label={t("settings.proxy.creds")} desc={t("settings.proxy.creds.desc")} wide>
            <div className={styles.stInline}>
              <input
                className={styles.stInput}
                data-testid="proxy-username"
                aria-label={t("settings.proxy.username")}
                placeholder={t("settings.proxy.username")}
                autoComplete="off"
                spellCheck={false}
                value={username}
                onChange={(e) => a().setProxyUsername(e.target.value)}
              />
              <input
                className={styles.stInput}
                type={showPw ? "text" : "password"}
                data-testid="proxy-password"
                aria-label={t("settings.proxy.password")}
                placeholder={t("settings.proxy.password")}
                autoComplete="off"
                spellCheck={false}
                value={password}
                onChange={(e) => a().setProxyPassword(e.target.value)}
              />
              <Button size="sm" variant="ghost" data-testid="proxy-password-show" onClick={() => setShowPw((v) => !v)}>
                {t(showPw ? "settings.proxy.hidePassword" : "settings.proxy.showPassword")}
              </Button>
            </div>
          </Row>
        </div>
      )}

      <div className={styles.stTestRow}>
        <span className={styles.stMuted}>{t("settings.proxy.localDirect")}</span>
        <Button size="sm" data-testid="proxy-test" busy={testing} disabled={testing || !hasBackend} onClick={() => void test()}>
          {testing ? t("settings.proxy.testing") : t("settings.proxy.test")}
        </Button>
      </div>
      {rows && rows.length > 0 && (
        <div className={styles.stTestResults} data-testid="proxy-results">
          {rows.map((r, i) => {
            const out = proxyTestOutcome(r, t);
            return (
              <div key={`${r.kind}-${i}`} className={styles.stTestResult} data-testid={`proxy-result-${r.kind}`}>
                <span className={styles.stMono}>{r.host}</span>
                <span className={styles.stMuted}>{PROXY_KIND_TEXT[r.kind] ? t(PROXY_KIND_TEXT[r.kind]!) : r.kind}</span>
                <span className={out.ok ? styles.stSuccessText : styles.stDangerText} data-testid="proxy-result-text">
                  {out.text}
                </span>
                {out.hint && <div className={styles.stTestHint}>{out.hint}</div>}
              </div>
            );
          })}
        </div>
      )}
    </Card>
  );
}
