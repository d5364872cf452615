// Copying a reply or a code block to the clipboard, with a toast either way.
import type { TextId } from "../../i18n/translate";
import { useT } from "../../i18n/useT";
import { useStoreApi } from "../../store/context";
import { copyText } from "../../widgets/copyText";

export function useCopy() {
  const store = useStoreApi();
  const t = useT();
  return async (text: string, okId: TextId) => {
    const ok = await copyText(text);
    store.getState().showToast(ok ? t(okId) : t("chat.copyFailed"));
  };
}
