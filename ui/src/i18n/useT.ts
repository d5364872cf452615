import { useCallback } from "react";
import { useAppStore } from "../store/context";
import { translate, type TextId, type TextValues } from "./translate";

/** The translate function for the current language; re-renders when `lang` changes. */
export function useT(): (id: TextId, values?: TextValues) => string {
  const lang = useAppStore((s) => s.lang);
  return useCallback((id: TextId, values?: TextValues) => translate(lang, id, values), [lang]);
}
