// S3-compatible providers that the setup screen offers, with their defaults.

export interface StoragePreset {
  key: string;
  name: string;
  endpoint: string;
  region: string;
  help: string;
}

export const storagePresets: StoragePreset[] = [
  {
    key: 'b2',
    name: 'Backblaze B2',
    endpoint: 'https://s3.us-west-004.backblazeb2.com',
    region: 'us-west-004',
    help: "Endpoint and region are on the bucket's page.",
  },
  {
    key: 'r2',
    name: 'Cloudflare R2',
    endpoint: 'https://ACCOUNT_ID.r2.cloudflarestorage.com',
    region: 'auto',
    help: 'Use an R2 API token; put the account id in the endpoint.',
  },
  {
    key: 'wasabi',
    name: 'Wasabi',
    endpoint: 'https://s3.us-east-1.wasabisys.com',
    region: 'us-east-1',
    help: "Match the endpoint to the bucket's region.",
  },
  { key: 'aws', name: 'Amazon S3', endpoint: '', region: 'us-east-1', help: 'Leave the endpoint empty.' },
  {
    key: 'other',
    name: 'Other S3-compatible',
    endpoint: 'http://localhost:9000',
    region: 'us-east-1',
    help: 'MinIO, Ceph, Garage…',
  },
];
