// Copies the methods of `part` (a class used only as a bag of methods) onto
// `target`'s prototype, so that one page class can be written in several
// files, one concept each.
export function mixIn(target, part) {
  for (const name of Object.getOwnPropertyNames(part.prototype)) {
    if (name === 'constructor') continue;
    Object.defineProperty(target.prototype, name, Object.getOwnPropertyDescriptor(part.prototype, name));
  }
}
