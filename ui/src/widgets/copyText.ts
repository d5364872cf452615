// The page's one clipboard write. WebKitGTK may refuse the async clipboard (and a browser without
// a secure context has none), so a hidden, selected text area copied by the editing command stands in.
import type { TextId } from "../i18n/translate";
import { useT } from "../i18n/useT";
import { useStoreApi } from "../store/context";

/** Writes `text` to the clipboard; answers whether it got there. */
export async function copyText(text: string, doc: Document = document): Promise<boolean> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // fall through to the text area
  }
  const ta = doc.createElement("textarea");
  ta.value = text;
  ta.setAttribute("readonly", "");
  ta.style.position = "fixed";
  ta.style.opacity = "0";
  doc.body.appendChild(ta);
  ta.select();
  try {
    return doc.execCommand("copy");
  } catch {
    return false;
  } finally {
    ta.remove();
  }
}

/** Copying a reply or a code block to the clipboard, with a toast either way. */
export function useCopy() {
  const store = useStoreApi();
  const t = useT();
  return async (text: string, okId: TextId) => {
    const ok = await copyText(text);
    store.getState().showToast(ok ? t(okId) : t("chat.copyFailed"));
  };
}
