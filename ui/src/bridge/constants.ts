// Names shared with the desktop host's initialisation script.

/** Global object the host defines at document start in the top frame. */
export const QB_IPC_GLOBAL = "__QB_IPC__";
/** Global the host sets to the system's UI language tags (always an array). */
export const QB_SYSTEM_LANGS_GLOBAL = "__QB_SYSTEM_LANGS__";
/** Global an outside HTTP server sets to put the page in http mode. */
export const QB_SERVE_GLOBAL = "__QB_SERVE__";
/** Attribute that marks an element as a window drag region (handled by the host's script). */
export const DRAG_REGION_ATTR = "data-qb-drag-region";
/** Origin of the page inside the desktop web view. */
export const APP_ORIGIN = "quillberg://localhost";
/** Origin of the Vite development server. */
export const DEV_SERVER_ORIGIN = "http://localhost:1420";
/** Prefix of window events that stand in for back-end events in mock mode. */
export const MOCK_EVENT_PREFIX = "qb-mock:";
/** Framework events the host delivers through listen. */
export const WINDOW_RESIZED_EVENT = "qb://window-resized";
export const DRAG_ENTER_EVENT = "qb://drag-enter";
export const DRAG_OVER_EVENT = "qb://drag-over";
export const DRAG_DROP_EVENT = "qb://drag-drop";
export const DRAG_LEAVE_EVENT = "qb://drag-leave";
/** Header that carries the headless host's access token; the host reads the same name. */
export const TOKEN_HEADER = "X-Quillberg-Token";
/** Address parameter the headless host hands the token over in, once, at page load. */
export const TOKEN_PARAM = "token";
