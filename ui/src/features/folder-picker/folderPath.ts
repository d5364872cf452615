// Path pieces for the in-page folder picker. Paths are the server's POSIX paths.

/** A folder name joined to its parent with one "/" between them, however the parent ends. */
export function joinPath(parent: string, name: string): string {
  if (parent === "") return name;
  return parent.endsWith("/") ? parent + name : `${parent}/${name}`;
}

export interface Crumb {
  label: string;
  path: string;
}

/** "/" first, then one crumb per segment, each leading to the path up to and including it. */
export function breadcrumbs(path: string): Crumb[] {
  const out: Crumb[] = [{ label: "/", path: "/" }];
  let acc = "";
  for (const seg of path.split("/")) {
    if (seg === "") continue;
    acc += "/" + seg;
    out.push({ label: seg, path: acc });
  }
  return out;
}
