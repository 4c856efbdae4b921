// Module-loading runtime of the stand-in web build: loads a module on demand, once.
const loaded = new Map();

export function loadModule(url) {
  let pending = loaded.get(url);
  if (!pending) {
    pending = import(url);
    loaded.set(url, pending);
  }
  return pending;
}
