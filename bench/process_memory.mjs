// Memory of a running program and the WebKit processes below it, read from
// /proc: proportional set size (PSS) per process, so shared pages are split
// between the processes that share them and the sum is the tree's real cost.
import { readFileSync, readdirSync, readlinkSync, realpathSync } from 'node:fs';

function read(path) {
  try {
    return readFileSync(path, 'utf8');
  } catch {
    return '';
  }
}

/** Every process as { pid, ppid, comm }. */
function processes() {
  const all = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const stat = read(`/proc/${name}/stat`);
    const close = stat.lastIndexOf(')');
    if (close < 0) continue;
    const comm = stat.slice(stat.indexOf('(') + 1, close);
    const ppid = Number(stat.slice(close + 2).split(' ')[1]);
    all.push({ pid: Number(name), ppid, comm });
  }
  return all;
}

function exeOf(pid) {
  try {
    return readlinkSync(`/proc/${pid}/exe`);
  } catch {
    return '';
  }
}

/**
 * The program `binary` started with XDG_DATA_HOME=`dataHome` and its
 * descendants (WebKit's web and network processes). Empty when it is not running.
 */
export function appTree(dataHome, binary) {
  const all = processes();
  const program = realpathSync(binary);
  const root = all.find((p) => exeOf(p.pid) === program && read(`/proc/${p.pid}/environ`).split('\0').includes(`XDG_DATA_HOME=${dataHome}`));
  if (!root) return [];
  const tree = [root];
  for (let i = 0; i < tree.length; i++) for (const child of all) if (child.ppid === tree[i].pid) tree.push(child);
  return tree;
}

/** PSS of one process in KB; 0 when it is gone. */
export function pssKb(pid) {
  const match = /^Pss:\s+(\d+) kB/m.exec(read(`/proc/${pid}/smaps_rollup`));
  return match ? Number(match[1]) : 0;
}

/** Private (unshared) memory of one process in KB; 0 when it is gone. */
export function privateKb(pid) {
  const text = read(`/proc/${pid}/smaps_rollup`);
  const clean = /^Private_Clean:\s+(\d+) kB/m.exec(text);
  const dirty = /^Private_Dirty:\s+(\d+) kB/m.exec(text);
  return (clean ? Number(clean[1]) : 0) + (dirty ? Number(dirty[1]) : 0);
}

/**
 * { web, main, network, total } PSS in MB of the program's tree, and
 * `private`, the tree's unshared memory (`webPrivate`, `mainPrivate` of
 * those two processes): PSS moves when another program
 * maps the same libraries, the private part does not.
 */
export function treeMemory(dataHome, binary) {
  const figures = { web: 0, main: 0, network: 0, total: 0, private: 0, webPrivate: 0, mainPrivate: 0 };
  const tree = appTree(dataHome, binary);
  for (const p of tree) {
    const mb = pssKb(p.pid) / 1024;
    figures.total += mb;
    const own = privateKb(p.pid) / 1024;
    figures.private += own;
    if (p === tree[0]) {
      figures.main += mb;
      figures.mainPrivate += own;
    }
    // The kernel keeps 15 characters of a name: "WebKitWebProces", "WebKitNetworkPr".
    else if (/^WebKitWebProc/.test(p.comm)) {
      figures.web += mb;
      figures.webPrivate += own;
    }
    else if (/^WebKitNetwork/.test(p.comm)) figures.network += mb;
  }
  return figures;
}
