export { Button, buttonClass, type ButtonVariant, type ButtonSize } from "./Button";
export { Chip, StatusPill, toneVar, type Tone } from "./Chip";
export { Dialog, DialogTitle } from "./Dialog";
export { ProgressBar, clampPct } from "./ProgressBar";
export { SegmentedControl, activeIndex, type SegmentItem } from "./SegmentedControl";
export { Spinner } from "./Spinner";
export { Tooltip, type TipPos } from "./Tooltip";
export { Icons, type IconName } from "./Icons";
