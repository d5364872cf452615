export { Button, type ButtonVariant, type ButtonSize } from "./Button";
export { Chip, StatusPill, type Tone } from "./Chip";
export { ProgressBar, clampPct } from "./ProgressBar";
export { SegmentedControl, activeIndex, type SegmentItem } from "./SegmentedControl";
export { HoverBox } from "./HoverBox";
export { Spinner } from "./Spinner";
export { Icons, type IconName } from "./Icons";
