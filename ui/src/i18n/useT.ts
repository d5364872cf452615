import { useCallback } from "react";
import { useAppStore } from "../store/context";
import { translate, type TextId, type TextValues, type Translate } from "./translate";

/** The translate function for the current language; re-renders when `lang` changes. */
export function useT(): Translate {
  const lang = useAppStore((s) => s.lang);
  return useCallback((id: TextId, values?: TextValues) => translate(lang, id, values), [lang]);
}
