// The open conversation saved as Markdown: through the save dialog on the desktop, as a
// download in a browser.
import { errorText } from "../../api/client";
import { dialogMessage, dialogSave } from "../../bridge/ipc";
import { translate } from "../../i18n/translate";
import type { AppDeps, GetState, SetState } from "../../store/appState";
import type { ChatRecords } from "./chatRecords";
import { chatModel } from "./replyTarget";
import { exportFileName, exportMarkdown, lastModel } from "./sessions";

export interface ChatExportActions {
  exportChat(): Promise<void>;
}

export function createExportActions(_set: SetState, get: GetState, deps: AppDeps, records: ChatRecords): ChatExportActions {
  const { runtime, api } = deps;
  return {
    exportChat: async () => {
      const s = get();
      if (s.chatMsgs.length === 0) return;
      const model = chatModel(s.models);
      const t = (k: Parameters<typeof translate>[1]) => translate(s.lang, k);
      const text = exportMarkdown(s.chatMsgs, {
        title: t("chat.exportTitle"),
        user: t("chat.you"),
        assistant: model?.name ?? t("chat.assistant"),
        thinking: t("chat.thinking"),
      });
      const name = exportFileName(model?.name ?? lastModel(s.chatMsgs) ?? null, new Date(records.now()));
      if (runtime.mode === "desktop") {
        let path: string | null = null;
        try {
          path = await dialogSave({ defaultPath: name, filters: [{ name: "Markdown", extensions: ["md"] }] });
        } catch {
          return;
        }
        if (!path) return;
        try {
          await api.saveTextFile(path, text);
        } catch (err) {
          const msg = translate(get().lang, "chat.exportFailed", { msg: errorText(err) });
          await dialogMessage(msg, { title: translate(get().lang, "common.export"), kind: "error" }).catch(() => undefined);
        }
        return;
      }
      const blob = new Blob([text], { type: "text/markdown;charset=utf-8" });
      const url = URL.createObjectURL(blob);
      const a = document.createElement("a");
      a.href = url;
      a.download = name;
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), deps.timings.exportRevokeMs);
    },
  };
}
