// Drives the npm @huggingface/hub client's cache functions for the interop test.
//   node js_cache_interop.cjs NODE_MODULES scan CACHE
//   node js_cache_interop.cjs NODE_MODULES download CACHE HUB_URL TOKEN REPO FILE [REVISION]
// Prints one JSON value on standard output.
const path = require("path");
const [modules, mode, cacheDir, ...rest] = process.argv.slice(2);
const hub = require(path.join(modules, "@huggingface", "hub"));
console.debug = () => {};
console.info = () => {};

async function main() {
  if (mode === "scan") {
    const result = await hub.scanCacheDir(cacheDir);
    const repos = result.repos.map((r) => ({
      id: r.id.name,
      type: r.id.type,
      filesCount: r.filesCount,
      size: r.size,
      revisions: r.revisions.map((v) => ({
        commitOid: v.commitOid,
        refs: v.refs,
        files: v.files
          .map((f) => ({ name: path.basename(f.path), blob: path.basename(f.blob.path), size: f.blob.size }))
          .sort((a, b) => a.name.localeCompare(b.name)),
      })),
    }));
    console.log(JSON.stringify({ repos, warnings: result.warnings.map(String) }));
  } else if (mode === "download") {
    const [hubUrl, token, repo, file, revision] = rest;
    const p = await hub.downloadFileToCacheDir({
      repo, path: file, hubUrl, accessToken: token, cacheDir, ...(revision ? { revision } : {}),
    });
    console.log(JSON.stringify({ path: p }));
  } else {
    throw new Error("unknown mode " + mode);
  }
}

main().catch((e) => {
  console.error(String(e && e.stack || e));
  process.exit(1);
});
