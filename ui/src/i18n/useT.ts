import { useCallback } from "react";
import { useStore } from "../store/store";
import { translate, type TextId, type TextValues } from "./translate";

/** The translate function for the current language; re-renders when `lang` changes. */
export function useT(): (id: TextId, values?: TextValues) => string {
  const lang = useStore((s) => s.lang);
  return useCallback((id: TextId, values?: TextValues) => translate(lang, id, values), [lang]);
}

/** Translates with the language current at this moment (for actions and non-component code). */
export function tNow(id: TextId, values?: TextValues): string {
  return translate(useStore.getState().lang, id, values);
}
