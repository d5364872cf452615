// Mount point of the application update card inside the Settings page. The update flow fills it;
// until then it renders nothing (the section shows only while the install kind is known).
export function SoftwareUpdateCard() {
  return null;
}
