// Records exchanged with the back end, with the field names of its JSON answers.

export type Lang = 'pl' | 'en';

export interface Settings {
  gameDir: string | null;
  steamExe: string | null;
  syncServer: string;
  autoSync: boolean;
  notify: boolean;
  lastProfile: string | null;
  language: Lang | null;
}

export interface CustomFile {
  file_name: string;
  sha256: string;
  size: number;
}

export interface ModEntry {
  fullName: string;
  version: string;
  enabled: boolean;
  custom?: CustomFile;
  fromServer?: boolean;
  localExtra?: boolean;
}

export type SyncRole = 'owner' | 'follower';

export interface SyncLink {
  server: string;
  code: string;
  role: SyncRole;
  revision: number;
  configSha256: string | null;
  lastSynced: string | null;
  configForced: number;
}

export interface GameServer {
  address: string;
  password: string;
}

export interface Profile {
  id: string;
  name: string;
  createdAt: string;
  mods: ModEntry[];
  sync: SyncLink | null;
  gameServer: GameServer | null;
  autoConnect: boolean;
  includeServerMods: boolean;
  serverExclude: string[];
}

export interface Progress {
  label: string;
  done: number;
  total: number;
}

export interface CategoryCount {
  name: string;
  count: number;
}

export interface IndexInfo {
  count: number;
  fetchedAt: string;
  categories: CategoryCount[];
}

export interface PackageSummary {
  fullName: string;
  name: string;
  owner: string;
  description: string;
  icon: string;
  latestVersion: string;
  downloads: number;
  rating: number;
  dateUpdated: string;
  categories: string[];
  deprecated: boolean;
  packageUrl: string;
  dependencyCount: number;
  fileSize: number;
}

export interface SearchResult {
  total: number;
  items: PackageSummary[];
}

export interface SyncPlan {
  install: ModEntry[];
  remove: string[];
  toggle: ModEntry[];
}

export interface ServerModSummary {
  fullName: string;
  version: string;
  source: string;
  excluded: boolean;
  fileName: string | null;
}

export interface SyncStatus {
  remoteName: string;
  remoteRevision: number;
  localRevision: number;
  updatedAt: string;
  plan: SyncPlan;
  configChanged: boolean;
  serverChanged: boolean;
  serverPlan: SyncPlan;
  serverLayer: { enabled: boolean; error: string | null } | null;
  serverMods: ServerModSummary[];
  state: string;
  upToDate: boolean;
}

/** A stored check result: the whole answer, or the failure's text; both with the arrival time. */
export type SyncStatusEntry =
  | (SyncStatus & { checkedAt: number; error?: undefined })
  | { error: string; checkedAt: number };

export interface UpdateOffer {
  version: string;
  current: string;
  notes: string | null;
}

export type BackendEvent = 'progress' | 'progress-done' | 'toast';
